#include "srom.h"

#include <gtest/gtest.h>
#include <soc/srom.h>

namespace hw::s3c6410 {
namespace {

namespace s = soc::srom;

class SromTest : public ::testing::Test {
 protected:
  SromTest() {
    twin::Kernel::report_hook() = [](const std::string& r) { ADD_FAILURE() << "kernel report: " << r; };
  }
  ~SromTest() override { twin::Kernel::report_hook() = nullptr; }
  twin::Kernel k;
  Srom srom{k};
};

TEST_F(SromTest, ResetValues) {
  for (unsigned b = 0; b < Srom::BANKS; ++b) srom.mmio_write(s::srom_bc(b), 0xFFFFFFFF, 4);
  srom.mmio_write(s::SROM_BW, 0xFFFFFFFF, 4);
  srom.reset();
  EXPECT_EQ(srom.reg(s::SROM_BW), 0x00000008u);
  for (unsigned b = 0; b < Srom::BANKS; ++b) {
    EXPECT_EQ(srom.reg(s::srom_bc(b)), 0x000F0000u) << b;
    EXPECT_EQ(srom.data_width(b), 8u) << b;
    EXPECT_EQ(srom.access_cycles(b), 16u) << b;  // Tacc 15: 16 cycles
  }
}

TEST_F(SromTest, AccessTimeFromBankControl) {
  struct Case {
    std::uint32_t bc;
    unsigned cycles;
    std::int64_t ns;  // at 133 MHz, rounded
  };
  const Case cases[] = {
      {0x02080200, 13, 98},   // Tcos 2 + Tacc 8 (9 cycles) + Tcah 2
      {0x00011000, 3, 23},    // Tacc 1 (2 cycles) + Tcoh 1
      {0x02042200, 11, 83},   // Tcos 2 + Tacc 4 (5) + Tcoh 2 + Tcah 2
      {0x00000000, 1, 8},     // the shortest cycle
      {0xFF1FFFF3, 92, 692},  // every field at its maximum; page-mode fields add nothing
  };
  for (const Case& c : cases) {
    srom.mmio_write(s::srom_bc(4), c.bc, 4);
    EXPECT_EQ(srom.access_cycles(4), c.cycles) << std::hex << c.bc;
    EXPECT_EQ(srom.access_ns(4), c.ns) << std::hex << c.bc;
    EXPECT_EQ(srom.access_ns(5), 120) << "bank 5 keeps its reset timing";
  }
  srom.mmio_write(s::srom_bc(4), 0xFFFFFFFF, 4);
  EXPECT_EQ(srom.reg(s::srom_bc(4)), 0xFF1FFFF3u);  // reserved bits read 0
}

TEST_F(SromTest, DataWidthAndWideAccesses) {
  // Bank 4 16-bit (bits 16-19 = 0001), bank 5 16-bit with byte enable (1001).
  srom.mmio_write(s::SROM_BW, (srom.reg(s::SROM_BW) & ~0x00FF0000u) | 0x00910000u, 4);
  srom.mmio_write(s::srom_bc(4), 0x02080200, 4);
  EXPECT_EQ(srom.data_width(4), 16u);
  EXPECT_EQ(srom.data_width(5), 16u);
  EXPECT_EQ(srom.data_width(3), 8u);
  EXPECT_EQ(srom.reg(s::SROM_BW), 0x00910008u);
  EXPECT_EQ(srom.transfer_ns(4, 2), 98);
  EXPECT_EQ(srom.transfer_ns(4, 4), 195);  // two bus cycles: 26 cycles
  EXPECT_EQ(srom.transfer_ns(3, 4), 481);  // 8-bit bank: 4 x 16 cycles
  srom.mmio_write(s::SROM_BW, 0xFFFFFFFF, 4);
  EXPECT_EQ(srom.reg(s::SROM_BW), 0x00FFFFFFu);
}

TEST_F(SromTest, UnimplementedAccessesAreReported) {
  k.bus().attach(0x70000000, Srom::WINDOW_SIZE, &srom, "SROMC");
  const twin::BusWindow& w = *k.bus().find(0x70000000);
  EXPECT_EQ(k.bus().read(w, 0x1C, 4), 0u);
  EXPECT_TRUE(k.log().contains("hw: SROMC: read of unimplemented offset 0x0000001c"));
  k.bus().write(w, s::srom_bc(4), 0x1234, 2);
  EXPECT_EQ(srom.reg(s::srom_bc(4)), 0x000F0000u);
  EXPECT_TRUE(k.log().contains("hw: SROMC: 16-bit write 0x1234 to SROM_BC4 dropped (aligned 32-bit accesses only)"));
  EXPECT_EQ(srom.reg_name(s::srom_bc(5)), "SROM_BC5");
}

}  // namespace
}  // namespace hw::s3c6410
