// The relay register: state, outputs and the change watcher.
#include "relay.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace hw::fpga {
namespace {

TEST(Relay, ByteWrittenIsTheStateAndWatchersSeeChanges) {
  twin::Kernel::report_hook() = [](const std::string& r) { ADD_FAILURE() << r; };
  twin::Kernel k;
  Relay r(k);
  std::vector<std::tuple<twin::ns_t, std::uint8_t, std::uint8_t>> seen;
  r.watch([&](twin::ns_t t, std::uint8_t o, std::uint8_t n) { seen.emplace_back(t, o, n); });
  EXPECT_EQ(r.state(), 0);  // reset value
  EXPECT_EQ(r.mmio_read(0, 2), 0u);

  r.mmio_write(0, 0x00A5, 2);
  EXPECT_EQ(r.state(), 0xA5);
  EXPECT_EQ(r.mmio_read(0, 2), 0xA5u);
  for (unsigned n = 0; n < 8; ++n) EXPECT_EQ(r.output(n), ((0xA5 >> n) & 1) != 0) << n;
  EXPECT_FALSE(r.output(8));

  k.run_for(twin::ms(5));
  r.mmio_write(0, 0x00A5, 2);  // same state: no change to report
  r.mmio_write(0, 0x0001, 2);
  EXPECT_EQ(seen, (std::vector<std::tuple<twin::ns_t, std::uint8_t, std::uint8_t>>{{0, 0x00, 0xA5},
                                                                                   {twin::ms(5), 0xA5, 0x01}}));
  EXPECT_EQ(r.writes(), 3u);
  EXPECT_EQ(r.reg_name(0), "RELAY");
}

TEST(Relay, UpperByteAndOtherAccessesAreReported) {
  twin::Kernel k;
  Relay r(k);
  struct Case {
    std::uint32_t offset, value;
    unsigned width;
    std::uint8_t state;
    const char* warning;
  } cases[] = {
      {0, 0x1234, 2, 0x34, "hw: RELAY: upper byte 0x12 of write 0x1234 ignored"},
      {0, 0x56, 1, 0x56, nullptr},
      {0, 0x78, 4, 0x56, "hw: RELAY: 32-bit write 0x78 to RELAY dropped (aligned 8- and 16-bit accesses only)"},
      {2, 0x9A, 2, 0x56, "hw: RELAY: write of 0x0000009a to unimplemented offset 0x00000002"},
  };
  k.bus().attach(0x30000200, Relay::WINDOW_SIZE, &r, "RELAY");
  const twin::BusWindow& w = *k.bus().find(0x30000200);
  for (const Case& c : cases) {
    std::size_t lines = k.log().lines().size();
    k.bus().write(w, c.offset, c.value, c.width);
    EXPECT_EQ(r.state(), c.state);
    if (c.warning) EXPECT_TRUE(k.log().contains(c.warning)) << c.warning;
    else EXPECT_EQ(k.log().lines().size(), lines);
  }
}

}  // namespace
}  // namespace hw::fpga
