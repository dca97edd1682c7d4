// Boot of one board twin: the kernel, the models on the physical bus, the
// wiring between them (interrupt pins, bus timing, serial lines), the
// platform devices and the console process.
#include "board/board.h"

#include "board/devices.h"

#include <hw/dm9000/dm9000.h>
#include <hw/fpga/ir.h>
#include <hw/fpga/relay.h>
#include <hw/fpga/uart.h>
#include <kernel/core.h>
#include <hw/s3c6410/empty_bank.h>
#include <hw/s3c6410/gpio.h>
#include <hw/s3c6410/pwm.h>
#include <hw/s3c6410/srom.h>
#include <soc/map.h>
#include <world/ir_observer.h>
#include <world/ir_remote.h>
#include <world/key.h>
#include <world/link.h>
#include <world/serial.h>
#include <world/vcd.h>

#include <array>
#include <cctype>

namespace board {

using hw::s3c6410::Port;

struct Board::Models {
  Models(twin::Kernel& k, const hw::dm9000::Config& eth)
      : waves(k),
        gpio(k),
        srom(k),
        pwm(k),
        uarts(make_uarts(k)),
        uart_ptrs(ptrs(uarts)),
        relay(k),
        ir_ports(k),
        serial(k, uart_ptrs),
        key(k, gpio),
        dm9000(k, eth),
        link(k, dm9000),
        ir_remote(k, gpio),
        ir_observers(k, ir_ports) {
    for (unsigned n = 0; n < EMPTY_BANKS; ++n)
      empty_banks[n] = std::make_unique<hw::s3c6410::EmptyBank>(k, n, soc::pa_srom_bank(n));
  }
  // Banks 0-3 have nothing on their chip selects on this board.
  static constexpr unsigned EMPTY_BANKS = 4;

  static std::array<std::unique_ptr<hw::fpga::Uart>, pa::UART_PORTS> make_uarts(twin::Kernel& k) {
    std::array<std::unique_ptr<hw::fpga::Uart>, pa::UART_PORTS> u;
    for (unsigned n = 0; n < pa::UART_PORTS; ++n) u[n] = std::make_unique<hw::fpga::Uart>(k, n);
    return u;
  }

  static std::array<hw::fpga::Uart*, pa::UART_PORTS> ptrs(
      const std::array<std::unique_ptr<hw::fpga::Uart>, pa::UART_PORTS>& u) {
    std::array<hw::fpga::Uart*, pa::UART_PORTS> p{};
    for (unsigned n = 0; n < pa::UART_PORTS; ++n) p[n] = u[n].get();
    return p;
  }

  // First: the models' watchers point at it, and the key's destructor
  // still moves GPN2.
  world::VcdRecorder waves;
  hw::s3c6410::Gpio gpio;
  hw::s3c6410::Srom srom;
  hw::s3c6410::Pwm pwm;
  std::array<std::unique_ptr<hw::s3c6410::EmptyBank>, EMPTY_BANKS> empty_banks;
  std::array<std::unique_ptr<hw::fpga::Uart>, pa::UART_PORTS> uarts;
  std::array<hw::fpga::Uart*, pa::UART_PORTS> uart_ptrs;
  hw::fpga::UartIrqLine uart_irq;
  hw::fpga::Relay relay;
  hw::fpga::IrPorts ir_ports;
  world::SerialWorld serial;
  world::ResetKey key;  // destroyed before the GPIO block it drives
  hw::dm9000::Dm9000 dm9000;
  world::LinkPartner link;          // destroyed before the chip it is cabled to
  world::IrRemote ir_remote;        // drives GPM2
  world::IrObservers ir_observers;  // fed by ir_ports
};

std::optional<std::array<std::uint8_t, 6>> parse_station_address(const std::string& text) {
  std::array<std::uint8_t, 6> mac{};
  if (text.size() != 17) return std::nullopt;
  for (unsigned i = 0; i < 6; ++i) {
    const std::string part = text.substr(3 * i, 2);
    if ((i < 5 && text[3 * i + 2] != ':') || !std::isxdigit(static_cast<unsigned char>(part[0])) ||
        !std::isxdigit(static_cast<unsigned char>(part[1])))
      return std::nullopt;
    mac[i] = static_cast<std::uint8_t>(std::stoul(part, nullptr, 16));
  }
  if ((mac[0] & 1) || (mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]) == 0) return std::nullopt;
  return mac;
}

namespace {
// The board's EEPROM: the chip's image with the board's station address in
// words 0-2 (low byte first), or those words erased when it has none.
hw::dm9000::Config with_station_address(hw::dm9000::Config c, const std::optional<std::array<std::uint8_t, 6>>& mac) {
  for (unsigned w = 0; w < 3; ++w)
    c.eeprom[w] = mac ? static_cast<std::uint16_t>((*mac)[2 * w] | (*mac)[2 * w + 1] << 8) : 0xFFFF;
  return c;
}
}  // namespace

Board::Board(BoardOptions opts) {
  devices_ = std::make_unique<BoardDevices>();
  kernel_ = std::make_unique<twin::Kernel>(opts.sim);
  twin::Kernel& k = *kernel_;
  models_ = std::make_unique<Models>(k, with_station_address(opts.dm9000, opts.mac));
  Models& m = *models_;

  // SoC blocks at their physical bases.
  k.bus().attach(soc::PA_GPIO, hw::s3c6410::Gpio::WINDOW_SIZE, &m.gpio, "GPIO");
  k.bus().attach(soc::PA_SROMC, hw::s3c6410::Srom::WINDOW_SIZE, &m.srom, "SROMC");
  k.bus().attach(soc::PA_PWM, hw::s3c6410::Pwm::WINDOW_SIZE, &m.pwm, "PWM");
  // The empty SROM banks read as a bus with nothing on it (no fault); each
  // access still takes its bank's cycle.
  for (auto& e : m.empty_banks)
    k.bus().attach(soc::pa_srom_bank(e->bank()), soc::PA_SROM_BANK_SIZE, e.get(), "BANK" + std::to_string(e->bank()),
                   &m.srom.timing(e->bank(), hw::s3c6410::Srom::Charge::PerAccess));

  // The PWM outputs TOUT0/TOUT1 reach pads GPF14/GPF15 in their function 2.
  for (unsigned n = 0; n < 2; ++n) m.gpio.function_drive(Port::F, 14 + n, 2, m.pwm.tout(n));
  m.pwm.on_tout([this](unsigned n, bool level) { models_->gpio.function_drive(Port::F, 14 + n, 2, level); });

  // FPGA on bank 4: the eight ports share one interrupt pin, GPL10
  // (EINT18); each access costs bank 4's cycle time from SROM_BC4.
  const twin::BusTiming& bank4 = m.srom.timing(4, hw::s3c6410::Srom::Charge::PerAccess);
  m.uart_irq.out().connect([this](bool level) { models_->gpio.drive(Port::L, 10, level); });
  for (unsigned n = 0; n < pa::UART_PORTS; ++n) {
    hw::fpga::Uart& u = *m.uarts[n];
    k.bus().attach(pa::uart_port(n), hw::fpga::Uart::WINDOW_SIZE, &u, "UART" + std::to_string(n), &bank4);
    m.uart_irq.attach(u);
  }
  // The pin idles low: nothing interrupts before a port raises it.
  m.gpio.drive(Port::L, 10, false);
  k.bus().attach(pa::RELAY, hw::fpga::Relay::WINDOW_SIZE, &m.relay, "RELAY", &bank4);
  // The IR port selection on bank 4; the emitter signal it routes is GPL8.
  k.bus().attach(pa::IR, pa::IR_SIZE, &m.ir_ports, "IR", &bank4);
  m.ir_ports.set_emitter(m.gpio.pad_level(Port::L, 8));
  m.gpio.watch_pins(Port::L, 1u << 8, [this](Port, unsigned, bool level) { models_->ir_ports.set_emitter(level); });

  // The DM9000 on bank 5: its INT pin (active high) on GPN3, EINT3; each
  // access costs bank 5's cycle time from SROM_BC5.
  k.bus().attach(pa::DM9000, m.dm9000.window_size(), &m.dm9000, "DM9000",
                 &m.srom.timing(5, hw::s3c6410::Srom::Charge::PerBusWord));
  m.dm9000.irq().connect(
      [](void* gpio, bool level) { static_cast<hw::s3c6410::Gpio*>(gpio)->drive(Port::N, 3, level); }, &m.gpio);
  m.gpio.drive(Port::N, 3, m.dm9000.irq_output());

  // Waveforms follow the pads, relays and lines from power-on, so that a
  // recording started later begins with their true levels.
  m.waves.attach(m.gpio);
  m.waves.attach(m.relay);
  m.waves.attach(m.serial);
  m.waves.attach_irqs(k);
  for (unsigned n = 1; n <= world::IrObservers::PORTS; ++n) {
    world::IrObserver& o = m.ir_observers.port(n);
    const std::size_t wire = m.waves.add_wire("ir_port" + std::to_string(n), "ir", o.envelope());
    o.on_envelope([this, wire](bool level) { models_->waves.set_wire(wire, level); });
  }

  console_ = &k.spawn("console");
  if (opts.register_devices) console_->call([this] { return long(devices_->register_all()); });
}

Board::~Board() {
  // Models first (they detach from the kernel they were made with), then the
  // kernel, then the device records the kernel's bus referred to.
  if (kernel_ && models_) {
    for (const auto& [base, w] : std::map<std::uint32_t, twin::BusWindow>(kernel_->bus().windows()))
      kernel_->bus().detach(w.dev);
  }
  models_.reset();
  kernel_.reset();
  devices_.reset();
}

hw::s3c6410::Gpio& Board::gpio() { return models_->gpio; }
hw::s3c6410::Srom& Board::srom() { return models_->srom; }
hw::s3c6410::Pwm& Board::pwm() { return models_->pwm; }
hw::fpga::Uart& Board::uart(unsigned port) { return *models_->uarts.at(port); }
hw::fpga::UartIrqLine& Board::uart_irq_line() { return models_->uart_irq; }
hw::fpga::Relay& Board::relay() { return models_->relay; }
hw::dm9000::Dm9000& Board::dm9000() { return models_->dm9000; }
world::LinkPartner& Board::link() { return models_->link; }
hw::fpga::IrPorts& Board::ir_ports() { return models_->ir_ports; }
world::SerialWorld& Board::serial() { return models_->serial; }
world::ResetKey& Board::key() { return models_->key; }
world::IrRemote& Board::ir_remote() { return models_->ir_remote; }
world::IrObservers& Board::ir_observers() { return models_->ir_observers; }
world::VcdRecorder& Board::waves() { return models_->waves; }

std::vector<platform_device*> Board::devices() { return devices_->devices(); }

int Board::insmod(const std::string& name, const std::vector<std::string>& params, std::string* err) {
  std::string why;
  const long r = console_->call([&] { return long(kernel::load_module(name, params, &why)); });
  if (err) *err = why;
  return static_cast<int>(r);
}

int Board::rmmod(const std::string& name, std::string* err) {
  std::string why;
  const long r = console_->call([&] { return long(kernel::unload_module(name, &why)); });
  if (err) *err = why;
  return static_cast<int>(r);
}

// ---- registers

namespace {
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The SROM banks carry 16-bit devices on this board; the SoC's blocks are
// 32-bit.
unsigned width_at(std::uint32_t phys) { return (phys >= soc::PA_SROM_BANK0 && phys < soc::pa_srom_bank(6)) ? 2 : 4; }
}  // namespace

void Board::build_reg_names() {
  const auto& windows = kernel_->bus().windows();
  if (reg_names_windows_ == windows.size() && !reg_names_.empty()) return;
  reg_names_.clear();
  for (const auto& [base, w] : windows) {
    // Only a block that declares NAMED_REGS has a register map (an empty
    // SROM bank is 128 MiB of nothing to ask about).
    if (w.dev->access_sizes().offsets != twin::NAMED_REGS) continue;
    const unsigned step = width_at(base);
    for (std::uint32_t off = 0; off < w.size; off += step) {
      std::string name = w.dev->reg_name(off);
      if (name.empty()) continue;
      reg_names_.emplace(upper(name), RegInfo{name, base + off, step});
    }
  }
  reg_names_windows_ = windows.size();
}

bool Board::reg_lookup(const std::string& name, RegInfo* out) {
  build_reg_names();
  auto it = reg_names_.find(upper(name));
  if (it == reg_names_.end()) return false;
  *out = it->second;
  return true;
}

std::vector<std::string> Board::reg_names() {
  build_reg_names();
  std::vector<std::string> out;
  for (const auto& [key, info] : reg_names_) out.push_back(info.name);
  return out;
}

bool Board::reg_at(std::uint32_t phys, RegInfo* out) {
  const twin::BusWindow* w = kernel_->bus().find(phys);
  if (!w) return false;
  const unsigned width = width_at(phys);
  if (phys % width) return false;
  *out = RegInfo{w->dev->reg_name(phys - w->base), phys, width};
  return true;
}

std::uint32_t Board::phys_read(std::uint32_t phys, unsigned width) {
  const twin::BusWindow* w = kernel_->bus().find(phys);
  if (!w) return 0;
  const std::uint32_t off = phys - w->base;
  // The SoC models show their register state without read side effects.
  if (w->dev == &models_->gpio) return models_->gpio.reg(off);
  if (w->dev == &models_->srom) return models_->srom.reg(off);
  if (w->dev == &models_->pwm) return models_->pwm.reg(off);
  return kernel_->bus().read(*w, off, width);
}

std::string Board::selected_name(std::uint32_t phys) const {
  const twin::BusWindow* w = kernel_->bus().find(phys);
  return w ? w->dev->selected_name(phys - w->base) : std::string();
}

void Board::phys_write(std::uint32_t phys, std::uint32_t value, unsigned width) {
  const twin::BusWindow* w = kernel_->bus().find(phys);
  if (w) kernel_->bus().write(*w, phys - w->base, value, width);
}

bool Board::reg_read(const std::string& name, std::uint32_t* value) {
  RegInfo ri;
  if (!reg_lookup(name, &ri)) return false;
  *value = phys_read(ri.phys, ri.width);
  return true;
}

bool Board::reg_write(const std::string& name, std::uint32_t value) {
  RegInfo ri;
  if (!reg_lookup(name, &ri)) return false;
  phys_write(ri.phys, value, ri.width);
  return true;
}

}  // namespace board
