// One Tavrel board twin: the simulated kernel, the SoC and FPGA models on
// the bus, the board's platform devices and the outside world. Tests and the
// tavrel-sim console both boot boards through this class.
#pragma once
#include <hw/dm9000/dm9000.h>
#include <twin/kernel.h>
#include <twin/process.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct platform_device;

namespace hw::s3c6410 {
class Gpio;
class Srom;
class Pwm;
}  // namespace hw::s3c6410
namespace hw::fpga {
class Uart;
class Relay;
class UartIrqLine;
class IrPorts;
}  // namespace hw::fpga
namespace world {
class NetBridge;
class SerialPeer;
class SerialWorld;
class ResetKey;
class VcdRecorder;
class IrRemote;
class IrObservers;
class LinkPartner;
}  // namespace world

namespace board {
class BoardDevices;

struct BoardOptions {
  twin::Options sim;             // sim.bus_cost charges SROM_BC4/5 access times to FPGA and DM9000 accesses
  bool register_devices = true;  // false: no platform devices at all
  // The DM9000's strapping (bus width), its EEPROM and where CMD is wired.
  hw::dm9000::Config dm9000;
  // The station address programmed in the DM9000's EEPROM (words 0-2, as a
  // board's production programs it), which the Ethernet driver takes as the
  // interface's address. None: the board's EEPROM carries no address
  // (words 0-2 erased), and the driver makes one up from the seed at each
  // probe.
  std::optional<std::array<std::uint8_t, 6>> mac;
};
// "00:1b:21:aa:bb:cc" (either case) as a station address: six bytes, not
// multicast, not all zero; nullopt otherwise.
std::optional<std::array<std::uint8_t, 6>> parse_station_address(const std::string& text);

class Board {
 public:
  explicit Board(BoardOptions opts = {});
  ~Board();
  Board(const Board&) = delete;

  twin::Kernel& kernel() { return *kernel_; }
  // The console's own process (insmod, rmmod, open... run as this process).
  twin::Process& console() { return *console_; }
  twin::Process& spawn(const std::string& name) { return kernel_->spawn(name); }

  hw::s3c6410::Gpio& gpio();
  hw::s3c6410::Srom& srom();
  hw::s3c6410::Pwm& pwm();
  hw::fpga::Uart& uart(unsigned port);  // 0..7
  hw::fpga::Relay& relay();
  hw::dm9000::Dm9000& dm9000();        // the Ethernet chip on bank 5
  world::LinkPartner& link();          // the far end of its cable
  hw::fpga::IrPorts& ir_ports();       // the FPGA's IR output port selection
  world::SerialWorld& serial();        // peers of the eight lines
  world::ResetKey& key();              // the reset key on GPN2
  world::IrRemote& ir_remote();        // a remote pointed at the IR receiver (GPM2)
  world::IrObservers& ir_observers();  // instruments on the IR output ports
  world::VcdRecorder& waves();         // waveform (VCD) recording

  // Module control, run as the console process. Return the kernel's result
  // (0 or negative errno); *err receives a one-line reason on failure.
  int insmod(const std::string& name, const std::vector<std::string>& params = {}, std::string* err = nullptr);
  int rmmod(const std::string& name, std::string* err = nullptr);

  // Virtual time.
  void run_for(twin::ns_t dt) { kernel_->run_for(dt); }
  bool run_until(const std::function<bool()>& pred, twin::ns_t max_ns = -1) { return kernel_->run_until(pred, max_ns); }
  twin::ns_t now() const { return kernel_->now(); }

  // Register access by name ("GPNDAT", "SROM_BC4", "EINT0PEND") through the
  // SoC's physical addresses, as the console's `reg` does. False if unknown.
  bool reg_read(const std::string& name, std::uint32_t* value);
  bool reg_write(const std::string& name, std::uint32_t value);

  // Platform devices of the board support code (see board/devices.cpp for
  // the physical addresses).
  std::vector<platform_device*> devices();

  // ---- registers by physical address (the console's `reg`) ----
  struct RegInfo {
    std::string name;  // register name, empty when the offset names none
    std::uint32_t phys = 0;
    unsigned width = 4;  // bytes: 2 on the SROM banks' 16-bit buses, 4 on the SoC
  };
  bool reg_lookup(const std::string& name, RegInfo* out);  // case-insensitive
  bool reg_at(std::uint32_t phys, RegInfo* out);           // false outside every model
  std::vector<std::string> reg_names();                    // every named register, sorted
  // Direct access to a model, as a debugger would: no trace entry, no bus
  // cost. Reads of the SoC blocks have no side effects; a read of an FPGA
  // port register takes a byte from its FIFO, as the hardware does.
  std::uint32_t phys_read(std::uint32_t phys, unsigned width);
  // What an access at phys reaches now when it is a data port behind an
  // index port ("NSR" for the DM9000's); empty otherwise.
  std::string selected_name(std::uint32_t phys) const;
  void phys_write(std::uint32_t phys, std::uint32_t value, unsigned width);

  hw::fpga::UartIrqLine& uart_irq_line();

  // The board's network stack on the host (tavrel-sim --net), while there
  // is one: the console's interface commands act on its eth0.
  world::NetBridge* network() const { return network_; }
  void set_network(world::NetBridge* n) { network_ = n; }

 private:
  struct Models;
  void build_reg_names();
  std::unique_ptr<BoardDevices> devices_;  // outlives the kernel
  std::unique_ptr<twin::Kernel> kernel_;
  std::unique_ptr<Models> models_;
  twin::Process* console_ = nullptr;
  std::map<std::string, RegInfo> reg_names_;  // by upper-case name
  std::size_t reg_names_windows_ = 0;         // bus windows seen when built
  world::NetBridge* network_ = nullptr;
};
}  // namespace board
