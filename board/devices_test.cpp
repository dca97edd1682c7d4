#include "board/devices.h"

#include "cli/console.h"
#include "tests/support/testing.h"

#include <hw/fpga/relay.h>
#include <hw/fpga/uart.h>
#include <kernel/core.h>
#include <linux/io.h>
#include <hw/s3c6410/gpio.h>
#include <hw/s3c6410/srom.h>
#include <world/serial.h>

namespace board {
namespace {

using hw::s3c6410::Port;

class BoardDevicesTest : public testing::BoardTest {};

TEST_F(BoardDevicesTest, RegisteredInBoardOrder) {
  EXPECT_EQ(kernel::platform_devices(), board().devices());
  std::vector<std::string> labels;
  for (platform_device* p : board().devices()) labels.push_back(Console::device_label(p));
  const std::vector<std::string> want = {"FPGA_Tavrel_uart.0",
                                         "FPGA_Tavrel_uart.1",
                                         "FPGA_Tavrel_uart.2",
                                         "FPGA_Tavrel_uart.3",
                                         "FPGA_Tavrel_uart.4",
                                         "FPGA_Tavrel_uart.5",
                                         "FPGA_Tavrel_uart.6",
                                         "FPGA_Tavrel_uart.7",
                                         "FPGA_Tavrel_irDA.11",
                                         "FPGA_Tavrel_relay.19",
                                         "Tavrel_UART_Convert_Reset.0",
                                         "Tavrel_Led.0",
                                         "dm8000"};
  EXPECT_EQ(labels, want);
}

// The addresses the drivers map reach the right models, the interrupt
// resources are the board's lines, and no two memory resources overlap.
TEST_F(BoardDevicesTest, ResourcesMatchTheModels) {
  auto mem = [](platform_device* p, unsigned n) { return platform_get_resource(p, IORESOURCE_MEM, n); };
  const auto devs = board().devices();
  for (unsigned n = 0; n < 8; ++n) {
    SCOPED_TRACE("port " + std::to_string(n));
    platform_device* p = devs[n];
    ASSERT_NE(mem(p, 0), nullptr);
    ASSERT_NE(mem(p, 1), nullptr);
    const twin::BusWindow* w = kernel().bus().find(mem(p, 0)->start);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->dev, &board().uart(n));
    EXPECT_EQ(w->base, mem(p, 0)->start);
    EXPECT_EQ(platform_get_irq(p, 0), 119);
  }
  platform_device* ir = devs[8];
  EXPECT_EQ(resource_size(mem(ir, 0)), 72u);
  EXPECT_EQ(platform_get_irq(ir, 0), 126);
  EXPECT_EQ(platform_get_irq(ir, 1), 119);
  const twin::BusWindow* relay = kernel().bus().find(mem(devs[9], 0)->start);
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(relay->dev, &board().relay());
  EXPECT_EQ(devs[10]->num_resources, 0u);
  EXPECT_EQ(devs[11]->num_resources, 0u);
  platform_device* dm = devs[12];
  ASSERT_EQ(dm->num_resources, 3u);
  EXPECT_EQ(mem(dm, 0)->start, 0x38000000u);
  EXPECT_EQ(resource_size(mem(dm, 1)), 2u);  // 16-bit data port
  EXPECT_EQ(platform_get_irq(dm, 0), 104);

  std::vector<const resource*> all;
  for (platform_device* p : devs)
    for (u32 i = 0; i < p->num_resources; ++i)
      if (p->resource[i].flags & IORESOURCE_MEM) all.push_back(&p->resource[i]);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bool bank4 = all[i]->start >= 0x30000000u && all[i]->end < 0x38000000u;
    const bool bank5 = all[i]->start >= 0x38000000u && all[i]->end < 0x40000000u;
    EXPECT_TRUE(bank4 || bank5) << std::hex << all[i]->start;
    for (std::size_t j = i + 1; j < all.size(); ++j)
      EXPECT_TRUE(all[i]->end < all[j]->start || all[j]->end < all[i]->start)
          << std::hex << all[i]->start << " overlaps " << all[j]->start;
  }
}

// The ports' requests reach GPL10, the EINT18 pad, ORed: the pad is high
// while any port with its receive interrupt on has a byte waiting.
TEST_F(BoardDevicesTest, UartRequestsAreOredOntoGpl10) {
  std::vector<std::pair<twin::ns_t, bool>> edges;
  board().gpio().watch([&](Port p, unsigned pin, bool level) {
    if (p == Port::L && pin == 10) edges.emplace_back(now(), level);
  });
  // 115200 8N1 (divisor 4), receive interrupt on: command words as a driver writes them.
  for (unsigned port : {2u, 5u})
    for (std::uint32_t w : {0x0383u, 0x0004u, 0x0100u, 0x0303u, 0x0101u}) board().phys_write(pa::uart_port(port), w, 2);
  board().serial().peer(5).send(std::string_view("A"));
  board().serial().peer(2).send(std::string_view("BC"));
  run_for(twin::ms(1));
  ASSERT_EQ(board().uart(5).rx_fifo_level(), 1u);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_TRUE(edges[0].second);
  // Port 5 drained: port 2 still holds the pad up until its last byte goes.
  EXPECT_EQ(board().phys_read(pa::uart_port(5), 2) & 0xFF, std::uint32_t('A'));
  EXPECT_TRUE(board().gpio().pad_level(Port::L, 10));
  EXPECT_EQ(board().phys_read(pa::uart_port(2), 2) & 0xFF, std::uint32_t('B'));
  EXPECT_TRUE(board().gpio().pad_level(Port::L, 10));
  EXPECT_EQ(board().phys_read(pa::uart_port(2), 2) & 0xFF, std::uint32_t('C'));
  EXPECT_FALSE(board().gpio().pad_level(Port::L, 10));
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_FALSE(edges[1].second);
}

class BusCostTest : public testing::BoardTest {
  BoardOptions board_options() override {
    BoardOptions o = BoardTest::board_options();
    o.sim.bus_cost = true;
    return o;
  }
};

// With the cost model on, each access to an FPGA register takes bank 4's
// cycle time as SROM_BC4 sets it.
TEST_F(BusCostTest, FpgaAccessCostsBank4Cycle) {
  for (std::uint32_t bc4 : {0x02080200u, 0x00011000u}) {
    board().reg_write("SROM_BC4", bc4);
    const twin::ns_t cycle = board().srom().access_ns(4);
    ASSERT_GT(cycle, 0);
    twin::ns_t spent = -1;
    console().call([&]() -> long {
      iomem_ptr relay = ioremap(pa::RELAY, 2);
      const twin::ns_t t0 = kernel().now();
      writew(0x5a, relay);
      spent = kernel().now() - t0;
      iounmap(relay);
      return 0;
    });
    EXPECT_EQ(spent, cycle) << std::hex << bc4;
    EXPECT_EQ(board().relay().state(), 0x5a);
  }
}

}  // namespace
}  // namespace board

namespace board {
namespace {

TEST(StationAddress, ParsesOnlyUnicastAddresses) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"00:1b:21:aa:bb:cc", true},  {"00:1B:21:AA:BB:CC", true},
      {"02:00:00:00:00:01", true},  {"01:00:5e:00:00:01", false},  // multicast
      {"ff:ff:ff:ff:ff:ff", false}, {"00:00:00:00:00:00", false},
      {"00:1b:21:aa:bb", false},    {"00:1b:21:aa:bb:cc:dd", false},
      {"00-1b-21-aa-bb-cc", false}, {"00:1b:21:aa:bb:cg", false},
      {"0:1b:21:aa:bb:ccc", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ok, parse_station_address(c.text).has_value()) << c.text;
  EXPECT_EQ((std::array<std::uint8_t, 6>{0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc}),
            *parse_station_address("00:1B:21:aa:bb:cc"));
}

}  // namespace
}  // namespace board
