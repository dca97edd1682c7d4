// An empty SROM bank: all ones at every width, writes dropped, every
// access reported up to the bound.
#include "empty_bank.h"

#include <gtest/gtest.h>

namespace hw::s3c6410 {
namespace {

TEST(EmptyBank, ReadsAllOnesAndReportsBoundedly) {
  twin::Kernel k;
  EmptyBank b(k, 2, 0x20000000);
  struct Case {
    unsigned width;
    std::uint32_t value;
    const char* line;
  } cases[] = {
      {1, 0xFFu, "hw: SROM bank 2: 8-bit read at 0x20000300 reads 0xff: no device on the bank"},
      {2, 0xFFFFu, "hw: SROM bank 2: 16-bit read at 0x20000300 reads 0xffff: no device on the bank"},
      {4, 0xFFFFFFFFu, "hw: SROM bank 2: 32-bit read at 0x20000300 reads 0xffffffff: no device on the bank"},
  };
  // Base 0x20000000 plus offset 0x300 gives the address in the expected lines; these reads use up
  // reports 1 to 3.
  for (const Case& c : cases) {
    EXPECT_EQ(c.value, b.mmio_read(0x300, c.width)) << c.width;
    EXPECT_TRUE(k.log().contains(c.line)) << c.line << "\n" << k.log().dmesg();
  }
  b.mmio_write(0x304, 0x2c, 1);
  EXPECT_TRUE(
      k.log().contains("hw: SROM bank 2: 8-bit write of 0x2c at 0x20000304 goes nowhere: no device on the bank"))
      << k.log().dmesg();
  EXPECT_EQ(0xFFu, b.mmio_read(0x304, 1)) << "a write stores nothing";
  // Accesses 6 to 25: three fill the remaining reports, the 9th brings the closing line and the
  // last 16 stay silent.
  for (int i = 0; i < 20; ++i) b.mmio_read(0, 2);
  EXPECT_EQ(k.log().count("hw: SROM bank 2: further accesses to the empty bank not reported"), 1u);
  std::size_t reports = 0;
  // The comparison is true only where the prefix starts the line, and adds 1 for it, the closing
  // line included.
  for (const auto& l : k.log().lines()) reports += l.text.find("hw: SROM bank 2: ") == 0;
  EXPECT_EQ(reports, EmptyBank::REPORTED + 1);
  // Counting goes on past the reporting bound: 3 + 1 + 1 + 20.
  EXPECT_EQ(b.accesses(), 25u);
}

}  // namespace
}  // namespace hw::s3c6410
