#include "ir.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace hw::fpga {
namespace {

class IrPortsTest : public ::testing::Test {
 protected:
  IrPortsTest() {
    twin::Kernel::report_hook() = [](const std::string& r) { ADD_FAILURE() << "kernel report: " << r; };
    ir.watch([this](unsigned port, bool level) { seen.emplace_back(port, level); });
  }
  ~IrPortsTest() override { twin::Kernel::report_hook() = nullptr; }
  static std::uint32_t off(unsigned port) { return (port - 1) * IrPorts::PORT_STRIDE; }
  void select(unsigned port) { ir.mmio_write(off(port), IrPorts::SELECT, 2); }

  twin::Kernel k;
  IrPorts ir{k};
  std::vector<std::pair<unsigned, bool>> seen;
};

TEST_F(IrPortsTest, NoPortUntilSelectedThenOnlyThatPortFollowsTheEmitter) {
  EXPECT_EQ(ir.selected(), 0u);
  ir.set_emitter(true);
  ir.set_emitter(false);
  EXPECT_TRUE(seen.empty()) << "no port selected at reset";
  select(3);
  EXPECT_EQ(ir.selected(), 3u);
  ir.set_emitter(true);
  for (unsigned p = 1; p <= IrPorts::PORTS; ++p) EXPECT_EQ(ir.output(p), p == 3) << p;
  // A new selection while the emitter is on moves the light at once.
  select(8);
  ir.set_emitter(false);
  select(8);  // again: nothing changes
  ir.set_emitter(true);
  select(1);
  using P = std::pair<unsigned, bool>;
  EXPECT_EQ(seen, (std::vector<P>{{3, true}, {3, false}, {8, true}, {8, false}, {8, true}, {8, false}, {1, true}}));
  EXPECT_EQ(ir.selections(), 4u);
}

TEST_F(IrPortsTest, RegistersReadBackAndOtherValuesSelectNothing) {
  select(2);
  ir.mmio_write(off(5), 0x0001, 2);
  EXPECT_EQ(ir.selected(), 2u);
  EXPECT_TRUE(k.log().contains("hw: IR: value 0x0001 written to IR_PORT5 selects nothing (only 0x00ff is modelled)"));
  EXPECT_EQ(ir.mmio_read(off(5), 2), 0x0001u);
  EXPECT_EQ(ir.mmio_read(off(2), 2), 0x00FFu);
  // An 8-bit write reaches the low byte.
  ir.mmio_write(off(6), 0xFF, 1);
  EXPECT_EQ(ir.selected(), 6u);
  EXPECT_EQ(ir.mmio_read(off(6), 1), 0xFFu);
  ir.reset();
  EXPECT_EQ(ir.selected(), 0u);
  EXPECT_EQ(ir.mmio_read(off(2), 2), 0u);
}

// The bus refuses what the block does not declare (8- and 16-bit accesses
// at the registers) and says so.
TEST_F(IrPortsTest, NamesAndUnimplementedAccesses) {
  EXPECT_EQ(ir.reg_name(0), "IR_PORT1");
  EXPECT_EQ(ir.reg_name(56), "IR_PORT8");
  EXPECT_EQ(ir.reg_name(2), "");
  EXPECT_EQ(ir.reg_name(64), "");
  k.bus().attach(0x30000100, IrPorts::WINDOW_SIZE, &ir, "IR");
  const twin::BusWindow& w = *k.bus().find(0x30000100);
  k.bus().write(w, 64, 0xFF, 2);  // the end of window 8: no register
  EXPECT_TRUE(k.log().contains("hw: IR: write of 0x000000ff to unimplemented offset 0x00000040"));
  EXPECT_EQ(ir.selected(), 0u);
  EXPECT_EQ(k.bus().read(w, 4, 2), 0u);
  EXPECT_TRUE(k.log().contains("hw: IR: read of unimplemented offset 0x00000004"));
  k.bus().write(w, 0, 0xFF, 4);
  EXPECT_TRUE(k.log().contains("hw: IR: 32-bit write 0xff to IR_PORT1 dropped (aligned 8- and 16-bit accesses only)"));
  EXPECT_EQ(ir.selected(), 0u);
  k.bus().write(w, 8, 0xFF, 2);
  EXPECT_EQ(ir.selected(), 2u);
  k.bus().detach(&ir);
}

}  // namespace
}  // namespace hw::fpga
