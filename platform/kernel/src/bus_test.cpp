// The bus's check of each access against the block's declared access sizes.
#include <gtest/gtest.h>

#include <twin/bus.h>
#include <twin/kernel.h>

#include <string>
#include <vector>

namespace {

// A block that records what reaches it: registers R0 (32-bit) and R6
// (16-bit at offset 6), its access sizes chosen by the test.
class Block : public twin::MmioDevice {
 public:
  explicit Block(twin::AccessSizes a) : sizes(a) {}
  std::uint32_t mmio_read(std::uint32_t off, unsigned width) override {
    seen.push_back(off);
    return 0xA5A5A5A5u;
  }
  void mmio_write(std::uint32_t off, std::uint32_t v, unsigned width) override { seen.push_back(off); }
  std::string reg_name(std::uint32_t off) const override { return off == 0 ? "R0" : off == 6 ? "R6" : ""; }
  twin::AccessSizes access_sizes() const override { return sizes; }
  twin::AccessSizes sizes;
  std::vector<std::uint32_t> seen;
};

struct Case {
  twin::AccessSizes sizes;
  std::uint32_t offset;
  unsigned width;
  bool write;
  const char* report;  // nullptr: the access reaches the block
};

TEST(BusTest, RefusedAccessesAreReportedAndNeverReachTheBlock) {
  const Case cases[] = {
      {{}, 3, 1, false, nullptr},  // the default accepts any width and offset
      {{}, 5, 2, true, "FAKE: 16-bit write 0x77 to offset 0x5 dropped (aligned 8-, 16- and 32-bit accesses only)"},
      {{twin::ACCESS_32}, 0, 4, false, nullptr},
      {{twin::ACCESS_32}, 8, 4, true, nullptr},  // no register named there, but any offset is fine
      {{twin::ACCESS_32}, 0, 2, false, "FAKE: 16-bit read of R0 not made (aligned 32-bit accesses only; reads 0)"},
      {{twin::ACCESS_32}, 1, 1, true, "FAKE: 8-bit write 0x77 to R0+1 dropped (aligned 32-bit accesses only)"},
      {{twin::ACCESS_32, twin::NAMED_REGS}, 8, 4, true, "FAKE: write of 0x00000077 to unimplemented offset 0x00000008"},
      {{twin::ACCESS_32, twin::NAMED_REGS}, 12, 1, false, "FAKE: read of unimplemented offset 0x0000000c"},
      {{twin::ACCESS_8 | twin::ACCESS_16, twin::NAMED_REGS}, 6, 2, false, nullptr},
      {{twin::ACCESS_8 | twin::ACCESS_16, twin::NAMED_REGS}, 6, 1, true, nullptr},
      {{twin::ACCESS_8 | twin::ACCESS_16, twin::NAMED_REGS},
       0,
       4,
       false,
       "FAKE: 32-bit read of R0 not made (aligned 8- and 16-bit accesses only; reads 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width * 8) + "-bit " + (c.write ? "write" : "read") + " at " +
                 std::to_string(c.offset));
    twin::Kernel k;
    Block b(c.sizes);
    k.bus().attach(0x20000000, 0x10, &b, "FAKE");
    const twin::BusWindow& w = *k.bus().find(0x20000000);
    const std::size_t lines = k.log().lines().size();
    std::uint32_t v = 0;
    if (c.write) k.bus().write(w, c.offset, 0x77, c.width);
    else v = k.bus().read(w, c.offset, c.width);
    EXPECT_EQ(twin::Bus::accepts(w, c.offset, c.width), c.report == nullptr);
    if (c.report) {
      EXPECT_TRUE(b.seen.empty());
      EXPECT_EQ(v, 0u);
      EXPECT_TRUE(k.log().contains(std::string("hw: ") + c.report)) << c.report;
    } else {
      EXPECT_EQ(b.seen, std::vector<std::uint32_t>{c.offset});
      if (!c.write) {
        EXPECT_EQ(v, 0xA5A5A5A5u);
      }
      EXPECT_EQ(k.log().lines().size(), lines);
    }
  }
}

}  // namespace
