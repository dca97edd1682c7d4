// Console commands for the outside world of the board: the serial lines'
// far ends, the relay outputs, the status LEDs, the reset key and the
// waveform recording.
#include "cli/console.h"

#include "board/devices.h"

#include <fpga/relay.h>
#include <fpga/uart.h>
#include <s3c6410/gpio.h>
#include <world/key.h>
#include <world/serial.h>
#include <world/vcd.h>

#include <cstdio>

namespace board {

namespace {
const char* parity_name(hw::fpga::Parity p) {
  switch (p) {
    case hw::fpga::Parity::None: return "N";
    case hw::fpga::Parity::Odd: return "O";
    case hw::fpga::Parity::Even: return "E";
    case hw::fpga::Parity::Mark: return "M";
    case hw::fpga::Parity::Space: return "S";
  }
  return "?";
}

std::string format_name(const hw::fpga::LineFormat& f) {
  char buf[64];
  const double baud = f.baud();
  const char* stop = f.stop_halves == 2 ? "1" : f.stop_halves == 3 ? "1.5" : "2";
  std::snprintf(buf, sizeof buf, "%.0f %u%s%s", baud, unsigned(f.data_bits), parity_name(f.parity), stop);
  return buf;
}

bool parse_port(Console& c, const std::string& w, unsigned* n) {
  auto v = Console::parse_int(w);
  if (!v || *v < 0 || *v >= static_cast<long long>(pa::UART_PORTS)) return c.fail("bad port '" + w + "' (0 to 7)");
  *n = static_cast<unsigned>(*v);
  return true;
}

bool serial_cmd(Console& c, const Console::Args& a) {
  world::SerialWorld& w = c.board().serial();
  const char* usage =
      "usage: serial N send DATA | serial N peer BAUD,BITS,PARITY,STOP | serial N peer follow | "
      "serial N sent | serial N stats | serial connect A B | serial disconnect N";
  if (a.size() < 3) return c.fail(usage);
  if (a[1] == "connect") {
    unsigned x, y;
    if (a.size() != 4) return c.fail(usage);
    if (!parse_port(c, a[2], &x) || !parse_port(c, a[3], &y)) return false;
    if (x == y) return c.fail("a port cannot be connected to itself");
    if (!w.connect(x, y)) return c.fail("cannot connect ports " + a[2] + " and " + a[3]);
    c.out() << "serial " << x << " <-> " << y << " null modem\n";
    return true;
  }
  if (a[1] == "disconnect") {
    unsigned x;
    if (a.size() != 3 || !parse_port(c, a[2], &x)) return a.size() != 3 ? c.fail(usage) : false;
    w.disconnect(x);
    return true;
  }
  unsigned n;
  if (!parse_port(c, a[1], &n)) return false;
  const std::string& sub = a[2];
  world::SerialPeer& peer = w.peer(n);
  if (sub == "send") {
    std::string err;
    auto data = c.data_words(a, 3, &err);
    if (!data) return c.fail(err);
    if (w.partner(n)) return c.fail("port " + a[1] + " has a null-modem cable, not a peer");
    const std::size_t queued = peer.send(std::span<const std::uint8_t>(data->data(), data->size()));
    if (queued != data->size())
      return c.fail("peer send queue full: " + std::to_string(queued) + " of " + std::to_string(data->size()) + " bytes queued");
    c.out() << "serial " << n << ": peer sends " << queued << " bytes at " << format_name(peer.format()) << "\n";
    return true;
  }
  if (sub == "peer") {
    if (a.size() != 4) return c.fail("usage: serial N peer BAUD,BITS,PARITY,STOP | serial N peer follow");
    if (a[3] == "follow") {
      peer.follow_port();
      c.out() << "serial " << n << ": peer follows the port\n";
      return true;
    }
    long long v[4];
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
      const std::size_t comma = a[3].find(',', start);
      if ((i < 3) != (comma != std::string::npos)) return c.fail("bad settings '" + a[3] + "' (BAUD,BITS,PARITY,STOP)");
      auto x = Console::parse_int(a[3].substr(start, i < 3 ? comma - start : std::string::npos));
      if (!x) return c.fail("bad settings '" + a[3] + "' (BAUD,BITS,PARITY,STOP)");
      v[i] = *x;
      start = comma + 1;
    }
    if (v[0] <= 0 || v[0] > 4'000'000 || v[1] < 0 || v[1] > 255 || v[2] < 0 || v[2] > 255 || v[3] < 0 || v[3] > 255 ||
        !peer.set_settings(static_cast<std::uint32_t>(v[0]), unsigned(v[1]), unsigned(v[2]), unsigned(v[3])))
      return c.fail("settings '" + a[3] + "' are not a valid frame (bits 5-8, parity 0-4, stop 1, 2 or 32)");
    c.out() << "serial " << n << ": peer " << format_name(peer.format()) << "\n";
    return true;
  }
  if (sub == "sent") {
    if (a.size() != 3) return c.fail("usage: serial N sent");
    const auto& rx = peer.received();
    for (const auto& b : rx) {
      char buf[32];
      std::snprintf(buf, sizeof buf, " %02x", b.byte);
      c.out() << twin::format_timestamp(b.time_ns) << buf << " " << Console::format_bytes({b.byte}).substr(3)
              << (b.framing_error ? " framing-error" : "") << (b.parity_error ? " parity-error" : "") << "\n";
    }
    c.out() << "serial " << n << ": peer received " << rx.size() << " bytes\n";
    return true;
  }
  if (sub == "stats") {
    if (a.size() != 3) return c.fail("usage: serial N stats");
    const hw::fpga::UartStats s = c.board().uart(n).stats();
    const world::PeerStats& p = peer.stats();
    auto line_fmt = c.board().uart(n).line_format();
    c.out() << "serial " << n << ": port " << (line_fmt ? format_name(*line_fmt) : std::string("stopped (divisor 0)"))
            << ", rx fifo " << c.board().uart(n).rx_fifo_level() << "/" << c.board().uart(n).config().rx_fifo_depth << "\n"
            << "  port rx_bytes=" << s.rx_bytes << " tx_bytes=" << s.tx_bytes
            << " rx_fifo_overruns=" << s.rx_fifo_overruns << " tx_fifo_overruns=" << s.tx_fifo_overruns
            << " framing_errors=" << s.framing_errors << " parity_errors=" << s.parity_errors
            << " breaks=" << s.breaks << " rx_line_stopped=" << s.rx_line_stopped << " irq_raises=" << s.irq_raises << "\n"
            << "  peer bytes_sent=" << p.bytes_sent << " bytes_received=" << p.bytes_received
            << " framing_errors=" << p.framing_errors << " parity_errors=" << p.parity_errors << "\n";
    return true;
  }
  return c.fail(usage);
}

constexpr twin::ns_t KEY_HOLD_MAX_NS = twin::sec(24 * 3600);
constexpr long long KEY_BOUNCE_MAX_MS = 1000;

bool key_cmd(Console& c, const Console::Args& a) {
  world::ResetKey& key = c.board().key();
  const char* usage = "usage: key | key press | key release | key hold DURATION | key bounce MS";
  auto state = [&] {
    const bool pad = c.board().gpio().pad_level(hw::s3c6410::Port::N, world::ResetKey::PIN);
    c.out() << "key " << (key.pressed() ? "pressed" : "released") << ", GPN2=" << (pad ? 1 : 0) << ", bounce "
            << key.bounce() / twin::NS_PER_MS << " ms\n";
  };
  if (a.size() == 1) {
    state();
    return true;
  }
  const std::string& sub = a[1];
  if (sub == "press" && a.size() == 2) {
    key.press();
  } else if (sub == "release" && a.size() == 2) {
    key.release();
  } else if (sub == "hold" && a.size() == 3) {
    auto d = twin::parse_duration(a[2]);
    if (!d || *d < 0) return c.fail("bad duration '" + a[2] + "' (like 200ms, 8s, 3ticks)");
    if (*d > KEY_HOLD_MAX_NS) return c.fail("duration too long (at most 24 h)");
    key.hold(*d);
    c.out() << "key pressed until " << twin::format_timestamp(c.board().now() + *d) << "\n";
    return true;
  } else if (sub == "bounce" && a.size() == 3) {
    auto v = Console::parse_int(a[2]);
    if (!v || *v < 0 || *v > KEY_BOUNCE_MAX_MS) return c.fail("bad MS '" + a[2] + "' (0 to 1000)");
    key.set_bounce(twin::ms(*v));
  } else {
    return c.fail(usage);
  }
  state();
  return true;
}
constexpr long long WAVE_LIMIT_MAX = 1LL << 40;

bool wave_cmd(Console& c, const Console::Args& a) {
  world::VcdRecorder& w = c.board().waves();
  const char* usage = "usage: wave | wave on FILE [SIGNAL...] | wave off | wave limit BYTES | wave signals";
  if (a.size() == 1) {
    if (w.recording()) {
      c.out() << "wave: recording " << w.recorded_signals() << " signals to " << w.path() << " since "
              << twin::format_timestamp(w.started_at()) << ", " << w.bytes_written() << " bytes written (limit "
              << w.limit() << ")\n";
    } else if (!w.path().empty()) {
      c.out() << "wave: off (last: " << w.path() << ", " << w.bytes_written() << " bytes)\n";
    } else {
      c.out() << "wave: off\n";
    }
    return true;
  }
  const std::string& sub = a[1];
  if (sub == "on" && a.size() >= 3) {
    std::string err;
    if (!w.start(a[2], Console::Args(a.begin() + 3, a.end()), &err))
      return c.fail(err.rfind("unknown signal", 0) == 0 ? err + " (wave signals lists them)" : err);
    c.out() << "wave: recording " << w.recorded_signals() << " signals to " << w.path() << " from "
            << twin::format_timestamp(w.started_at()) << "\n";
    return true;
  }
  if (sub == "off" && a.size() == 2) {
    if (!w.recording()) return c.fail("not recording");
    std::string err;
    const bool ok = w.stop(&err);
    for (const auto& n : w.take_notices()) c.out() << n << "\n";
    if (!ok) return c.fail(err);
    c.out() << "wave: " << w.path() << " closed, " << w.bytes_written() << " bytes\n";
    return true;
  }
  if (sub == "limit" && a.size() == 3) {
    auto v = Console::parse_int(a[2]);
    if (!v || *v < 1 || *v > WAVE_LIMIT_MAX) return c.fail("bad BYTES '" + a[2] + "' (1 to 2^40)");
    w.set_limit(static_cast<std::uint64_t>(*v));
    c.out() << "wave: limit " << w.limit() << " bytes\n";
    return true;
  }
  if (sub == "signals" && a.size() == 2) {
    for (const auto& s : w.signals()) c.out() << s.scope << "." << s.name << "\n";
    return true;
  }
  return c.fail(usage);
}
}  // namespace

void Console::add_world_commands() {
  add_command("serial",
              "serial N send|peer|sent|stats ...\n"
              "serial N send DATA                    the far end of port N sends \"text\" or hex bytes\n"
              "serial N peer BAUD,BITS,PARITY,STOP   the far end's settings (parity 0/1/2 none/odd/even; stop 1, 2, 32)\n"
              "serial N peer follow                  the far end follows the port's settings (default)\n"
              "serial N sent                         what the far end received, with times\n"
              "serial N stats                        FIFO losses, framing and parity errors\n"
              "serial connect A B                    null-modem cable between ports A and B\n"
              "serial disconnect N                   take port N's cable away",
              "the far ends of the serial lines (help serial)", serial_cmd);

  add_command("key",
              "key [press | release | hold DURATION | bounce MS]\n"
              "key                   the key's state and the level of GPN2\n"
              "key press             press the reset key (GPN2 high)\n"
              "key release           release it\n"
              "key hold DURATION     press it now, release it after DURATION (the board keeps running)\n"
              "key bounce MS         contact bounce of each later edge (0: clean edges)",
              "the reset key on GPN2 (help key)", key_cmd, false);

  add_command("wave",
              "wave [on FILE [SIGNAL...] | off | limit BYTES | signals]\n"
              "wave                       recording state, file and bytes written\n"
              "wave on FILE [SIGNAL...]   record a VCD of the signals (all by default): full names, pins\n"
              "                           (GPN9), ports (uart3) or groups (gpio, relay, serial); an existing\n"
              "                           FILE is replaced only when it is a waveform\n"
              "wave off                   write out and close the file\n"
              "wave limit BYTES           size limit of later recordings (default 256 MiB)\n"
              "wave signals               the signals that can be recorded",
              "waveforms of pins, relays and serial lines (help wave)", wave_cmd, false);

  add_command("relay", "relay", "the relay register and each output", [](Console& c, const Args& a) {
    if (a.size() != 1) return c.fail("usage: relay");
    const hw::fpga::Relay& r = c.board().relay();
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02x", r.state());
    c.out() << "relay " << buf << ":";
    for (unsigned n = 0; n < hw::fpga::Relay::OUTPUTS; ++n) c.out() << " out" << n << "=" << (r.output(n) ? 1 : 0);
    c.out() << "\n";
    return true;
  }, false);

  add_command("leds", "leds", "the levels of the LED pins GPN9 to GPN11", [](Console& c, const Args& a) {
    if (a.size() != 1) return c.fail("usage: leds");
    hw::s3c6410::Gpio& g = c.board().gpio();
    c.out() << "leds:";
    for (unsigned pin = 9; pin <= 11; ++pin)
      c.out() << " GPN" << pin << "=" << (g.pad_level(hw::s3c6410::Port::N, pin) ? 1 : 0)
              << (g.is_output(hw::s3c6410::Port::N, pin) ? "" : "(input)");
    c.out() << "\n";
    return true;
  }, false);
}

}  // namespace board
