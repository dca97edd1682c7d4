// Console commands for the outside world of the board: the serial lines'
// far ends, the relay outputs, the status LEDs, the reset key and the
// waveform recording.
#include "cli/command_groups.h"

#include "board/devices.h"

#include <hw/fpga/relay.h>
#include <hw/fpga/uart.h>
#include <hw/s3c6410/gpio.h>
#include <world/key.h>
#include <world/serial.h>
#include <world/vcd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

class WorldCommands final : public CommandGroup {
 public:
  std::vector<Command> commands() override;
  std::vector<std::string> notices(Console& c) override {
    std::vector<std::string> out = c.board().waves().take_notices();
    stopped_line_notices(c, &out);
    return out;
  }
  void leave_board(Console& c) override;
  void new_board(Console&) override {
    serial_cursors_.clear();
    stopped_writes_ = {};
  }

 private:
  bool serial(Console& c, const Console::Args& a);
  bool serial_status(Console& c, unsigned n);
  void stopped_line_notices(Console& c, std::vector<std::string>* out);
  bool wave(Console& c, const Console::Args& a);
  bool wave_decode(Console& c, const Console::Args& a);
  void decode_hints(Console& c, const std::string& file);
  // Where `serial N expect` matched last: the next one looks after it.
  std::map<unsigned, std::size_t> serial_cursors_;
  // Per port: the writes to its stopped line seen so far, and whether this
  // stop was told already (once a stop; a line with a rate starts afresh).
  struct StoppedWrites {
    std::uint64_t seen = 0;
    bool told = false;
  };
  std::array<StoppedWrites, pa::UART_PORTS> stopped_writes_{};
  // The signals of the current or last recording (wave on, off, decode).
  std::vector<std::string> wave_signals_;
};

bool WorldCommands::serial(Console& c, const Console::Args& a) {
  world::SerialWorld& w = c.board().serial();
  if (a.size() < 2) return c.usage_error();
  if (a[1] == "connect") {
    unsigned x, y;
    if (a.size() != 4) return c.usage_error({"connect"});
    if (!parse_port(c, a[2], &x) || !parse_port(c, a[3], &y)) return false;
    if (x == y) return c.fail("a port cannot be connected to itself");
    if (!w.connect(x, y)) return c.fail("cannot connect ports " + a[2] + " and " + a[3]);
    c.out() << "serial " << x << " <-> " << y << " null modem\n";
    return true;
  }
  if (a[1] == "disconnect") {
    unsigned x;
    if (a.size() != 3 || !parse_port(c, a[2], &x)) return a.size() != 3 ? c.usage_error({"disconnect"}) : false;
    w.disconnect(x);
    return true;
  }
  unsigned n;
  if (!parse_port(c, a[1], &n)) return false;
  if (a.size() == 2) return serial_status(c, n);
  const std::string& sub = a[2];
  world::SerialPeer& peer = w.peer(n);
  if (sub == "send") {
    std::string err;
    auto data = c.data_words(a, 3, &err);
    if (!data) return c.fail(err);
    if (w.partner(n)) return c.fail("port " + a[1] + " has a null-modem cable, not a peer");
    const std::size_t queued = peer.send(std::span<const std::uint8_t>(data->data(), data->size()));
    if (queued != data->size())
      return c.fail("peer send queue full: " + std::to_string(queued) + " of " + std::to_string(data->size()) +
                    " bytes queued");
    c.out() << "serial " << n << ": peer sends " << queued << " bytes at " << format_name(peer.format())
            << (c.board().uart(n).line_format() ? "" : " (the port is not configured: its stopped line takes none)")
            << "\n";
    return true;
  }
  if (sub == "peer") {
    if (a.size() != 4) return c.usage_error({"peer"});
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
  if (sub == "expect") {
    // What the far end received after the last match.
    if (a.size() < 4 || a[3].empty()) return c.usage_error({"expect"});
    if (w.partner(n)) return c.fail("port " + a[1] + " has a null-modem cable, not a peer");
    twin::ns_t timeout;
    if (!c.expect_timeout(a, 4, &timeout)) return false;
    std::size_t& cursor = serial_cursors_[n];
    std::size_t end = 0;
    auto found = [&] {
      const auto& rx = peer.received();
      if (cursor > rx.size()) cursor = 0;
      std::string text;
      for (std::size_t i = cursor; i < rx.size(); ++i) text += static_cast<char>(rx[i].byte);
      const auto at = text.find(a[3]);
      if (at == std::string::npos) return false;
      end = cursor + at + a[3].size();
      return true;
    };
    const twin::ns_t t0 = c.board().now();
    if (!c.wait_for(found, timeout)) {
      std::string seen;
      const auto& rx = peer.received();
      for (std::size_t i = std::min(cursor, rx.size()); i < rx.size(); ++i) seen += static_cast<char>(rx[i].byte);
      return c.expect_failed(a[3], c.board().now() - t0, seen);
    }
    cursor = end;
    c.out() << "serial " << n << ": " << Console::quote(a[3]) << " at "
            << twin::format_timestamp(peer.received()[end - 1].time_ns) << "\n";
    return true;
  }
  if (sub == "sent") {
    if (a.size() != 3) return c.usage_error({"sent"});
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
    if (a.size() != 3) return c.usage_error({"stats"});
    const hw::fpga::UartStats s = c.board().uart(n).stats();
    const world::PeerStats& p = peer.stats();
    auto line_fmt = c.board().uart(n).line_format();
    c.out() << "serial " << n << ": port "
            << (line_fmt ? format_name(*line_fmt) : std::string("not configured (divisor 0)")) << ", rx fifo "
            << c.board().uart(n).rx_fifo_level() << "/" << c.board().uart(n).config().rx_fifo_depth << "\n"
            << "  port rx_bytes=" << s.rx_bytes << " tx_bytes=" << s.tx_bytes
            << " rx_fifo_overruns=" << s.rx_fifo_overruns << " tx_fifo_overruns=" << s.tx_fifo_overruns
            << " framing_errors=" << s.framing_errors << " parity_errors=" << s.parity_errors << " breaks=" << s.breaks
            << " rx_line_stopped=" << s.rx_line_stopped << " tx_line_stopped=" << s.tx_line_stopped
            << " irq_raises=" << s.irq_raises << "\n"
            << "  peer bytes_sent=" << p.bytes_sent << " bytes_received=" << p.bytes_received
            << " framing_errors=" << p.framing_errors << " parity_errors=" << p.parity_errors << "\n";
    return true;
  }
  return c.usage_error();
}

// `serial N`: the port's line (or that it has none) and its far end.
bool WorldCommands::serial_status(Console& c, unsigned n) {
  const hw::fpga::Uart& u = c.board().uart(n);
  const auto& fmt = u.line_format();
  c.out() << "serial " << n << ": port "
          << (fmt ? format_name(*fmt)
                  : std::string("not configured (divisor 0: the line is stopped until ioctl 1 sets it)"))
          << ", rx fifo " << u.rx_fifo_level() << "/" << u.config().rx_fifo_depth << ", tx fifo " << u.tx_fifo_level()
          << "/" << u.config().tx_fifo_depth << "\n";
  world::SerialWorld& w = c.board().serial();
  if (const auto other = w.partner(n)) {
    c.out() << "serial " << n << ": null-modem cable to port " << *other << "\n";
    return true;
  }
  const world::SerialPeer& peer = w.peer(n);
  c.out() << "serial " << n << ": peer " << format_name(peer.format())
          << (!peer.following() ? ""
              : fmt             ? ", follows the port"
                                : ", follows the port (its default while the port has no rate)")
          << "\n";
  return true;
}

// A write to a port whose line is stopped goes nowhere, as on the board:
// the driver does not say so, so the console does, once a stop of a port.
void WorldCommands::stopped_line_notices(Console& c, std::vector<std::string>* out) {
  for (unsigned n = 0; n < pa::UART_PORTS; ++n) {
    const hw::fpga::Uart& u = c.board().uart(n);
    StoppedWrites& s = stopped_writes_[n];
    const std::uint64_t written = u.stats().tx_line_stopped;
    if (u.line_format()) {
      s.told = false;
    } else if (written != s.seen && !s.told) {
      s.told = true;
      out->push_back("serial " + std::to_string(n) +
                     ": written to while not configured: its line is stopped (divisor 0) and sends nothing until "
                     "ioctl 1 sets it (for 115200 8N1: ioctl FD 1 bytes 00 c2 01 00 08 00 01 00); the first " +
                     std::to_string(u.config().tx_fifo_depth) + " bytes wait in the transmit FIFO, the rest is lost");
    }
    s.seen = written;
  }
}

constexpr twin::ns_t KEY_HOLD_MAX_NS = twin::sec(24 * 3600);
constexpr long long KEY_BOUNCE_MAX_MS = 1000;

bool key_cmd(Console& c, const Console::Args& a) {
  world::ResetKey& key = c.board().key();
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
    return c.usage_error();
  }
  state();
  return true;
}
constexpr long long WAVE_LIMIT_MAX = 1LL << 40;

// ---- decoding a recording with sigrok (sigrok-cli, PulseView)

// A word for a POSIX shell, quoted when it needs it.
std::string shell_word(const std::string& w) {
  if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.,/:=+@%") ==
                        std::string::npos)
    return w;
  std::string q = "'";
  for (char ch : w) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

// A decoder for one recorded signal: sigrok-cli's -P argument and the
// annotations to show, or empty when sigrok has none for it. A serial
// line takes its port's present settings.
struct Decoder {
  std::string option;  // sigrok-cli's -P argument
  std::string annotations;
  twin::ns_t fastest_ns = 0;  // its shortest feature (a bit), for the sample rate
};

Decoder decoder_for(Console& c, const std::string& signal, const std::string& which) {
  Decoder d;
  unsigned port;
  char dir[3] = {};
  if (std::sscanf(signal.c_str(), "uart%u_%2s", &port, dir) == 2 && port < pa::UART_PORTS &&
      (std::string(dir) == "tx" || std::string(dir) == "rx")) {
    if (!which.empty() && which != "uart") return d;
    const auto f = c.board().uart(port).line_format();
    if (!f) return d;
    const char* parity = "none";
    switch (f->parity) {
      case hw::fpga::Parity::None: parity = "none"; break;
      case hw::fpga::Parity::Odd: parity = "odd"; break;
      case hw::fpga::Parity::Even: parity = "even"; break;
      case hw::fpga::Parity::Mark: parity = "one"; break;
      case hw::fpga::Parity::Space: parity = "zero"; break;
    }
    const char* stop = f->stop_halves == 2 ? "1" : f->stop_halves == 3 ? "1.5" : "2";
    char buf[160];
    std::snprintf(buf, sizeof buf, "uart:rx=%s:baudrate=%.0f:data_bits=%u:parity=%s:stop_bits=%s", signal.c_str(),
                  f->baud(), unsigned(f->data_bits), parity, stop);
    d.option = buf;
    d.annotations = "uart=rx-data";
    d.fastest_ns = f->halves_ns(2);
    return d;
  }
  if (signal == "GPM2_ir_rx") {
    // The receiver module's demodulated envelope, active low.
    const std::string proto = which.empty() ? "ir_nec" : which;
    if (proto.rfind("ir_", 0) != 0) return d;
    d.option = proto + ":ir=" + signal;
    d.annotations = proto;
    d.fastest_ns = twin::us(100);
    return d;
  }
  return d;
}

// VCD input downsampling for sigrok: the file's 1 ns timescale would make
// a sample each ns. Keep at least 8 samples to the shortest feature
// recorded (a serial bit), at most 1 us a sample.
long downsample_for(twin::ns_t fastest_ns) {
  long d = 1;
  while (d < 1000 && (fastest_ns == 0 || fastest_ns / (d * 10) >= 8)) d *= 10;
  return d;
}

std::vector<std::string> sigrok_args(const std::string& file, long down, const Decoder& d) {
  return {"sigrok-cli", "-I",         "vcd:downsample=" + std::to_string(down), "-i", file, "-P", d.option,
          "-A",         d.annotations};
}

std::string command_line(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + shell_word(a);
  return s;
}

// The program `name` on $PATH, or "".
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
    const std::string dir = dirs.substr(at, colon - at);
    const std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    at = colon + 1;
  }
  return "";
}

// Runs argv, its output (standard output and error) into *out; its exit
// status, or -1 when it could not run or ended by a signal. The program
// ends with the twin: the host kills it when the twin dies (it would hold
// its file for ever otherwise).
int run_program(const std::vector<std::string>& argv, std::string* out) {
  const std::string path = argv[0].find('/') == std::string::npos ? on_path(argv[0]) : argv[0];
  if (path.empty()) return -1;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return -1;
  std::vector<char*> args;
  std::vector<std::string> store = argv;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t twin = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Between fork and exec: async-signal-safe calls only.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != twin) ::_exit(127);  // the twin died before the line above
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0) ::_exit(127);
    ::execv(path.c_str(), args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return -1;
  }
  char buf[4096];
  ssize_t n;
  constexpr std::size_t OUT_MAX = 1 << 20;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0 && out->size() < OUT_MAX) out->append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// After `wave off`: the commands that decode and show what was recorded.
void WorldCommands::decode_hints(Console& c, const std::string& file) {
  std::vector<Decoder> decs;
  twin::ns_t fastest = 0;
  for (const auto& s : wave_signals_) {
    Decoder d = decoder_for(c, s, "");
    if (d.option.empty()) continue;
    if (!fastest || d.fastest_ns < fastest) fastest = d.fastest_ns;
    decs.push_back(d);
  }
  const long down = downsample_for(fastest);
  for (const auto& d : decs) c.out() << "wave: decode: " << command_line(sigrok_args(file, down, d)) << "\n";
  c.out() << "wave: view: pulseview -I vcd:downsample=" << down << " -i " << shell_word(file) << "\n";
}

bool WorldCommands::wave_decode(Console& c, const Console::Args& a) {
  world::VcdRecorder& w = c.board().waves();
  if (a.size() < 3 || a.size() > 4) return c.usage_error({"decode"});
  if (w.recording()) return c.fail("still recording; wave off first");
  if (w.path().empty()) return c.fail("nothing recorded yet (wave on FILE, then wave off)");
  const auto& rec = wave_signals_;
  std::string signal;
  for (const auto& s : rec)
    if (s == a[2] || s.substr(0, s.find('_')) == a[2] || (a[2] == "GPM2" && s == "GPM2_ir_rx")) signal = s;
  if (signal.empty()) return c.fail("'" + a[2] + "' is not in the last recording (" + w.path() + ")");
  // uartN as a port: its receive line from the far end's view is uartN_tx.
  if (signal.find("uart") == 0 && a[2].find('_') == std::string::npos) signal = a[2] + "_tx";
  const Decoder d = decoder_for(c, signal, a.size() == 4 ? a[3] : "");
  if (d.option.empty())
    return c.fail("no decoder for " + signal + (a.size() == 4 ? " as " + a[3] : "") +
                  " (uartN_tx/uartN_rx of a configured port: uart; GPM2_ir_rx: ir_nec, ir_rc5, ...)");
  const auto args = sigrok_args(w.path(), downsample_for(d.fastest_ns), d);
  if (on_path("sigrok-cli").empty())
    return c.fail("sigrok-cli is not installed (Debian: apt-get install sigrok-cli); then: " + command_line(args));
  std::string out;
  const int st = run_program(args, &out);
  c.out() << out;
  if (!out.empty() && out.back() != '\n') c.out() << "\n";
  if (st != 0)
    return c.fail("sigrok-cli failed (" + (st < 0 ? std::string("did not run") : "exit status " + std::to_string(st)) +
                  "): " + command_line(args));
  return true;
}

bool WorldCommands::wave(Console& c, const Console::Args& a) {
  world::VcdRecorder& w = c.board().waves();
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
    if (const util::Status s = w.start(a[2], Console::Args(a.begin() + 3, a.end())); !s) {
      const std::string& err = s.error().message;
      return c.fail(err.rfind("unknown signal", 0) == 0 ? err + " (wave signals lists them)" : err);
    }
    wave_signals_.clear();
    const Console::Args names(a.begin() + 3, a.end());
    for (std::size_t i = 0; i < w.signals().size(); ++i) {
      bool chosen = names.empty();
      for (const auto& n : names)
        for (std::size_t k : w.select(n)) chosen = chosen || k == i;
      if (chosen) wave_signals_.push_back(w.signals()[i].name);
    }
    c.out() << "wave: recording " << w.recorded_signals() << " signals to " << w.path() << " from "
            << twin::format_timestamp(w.started_at()) << "\n";
    return true;
  }
  if (sub == "decode") return wave_decode(c, a);
  if (sub == "off" && a.size() == 2) {
    if (!w.recording()) return c.fail("not recording");
    const util::Status s = w.stop();
    for (const auto& n : w.take_notices()) c.out() << n << "\n";
    if (!s) return c.fail(s.error().message);
    c.out() << "wave: " << w.path() << " closed, " << w.bytes_written() << " bytes\n";
    decode_hints(c, w.path());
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
  return c.usage_error();
}

void WorldCommands::leave_board(Console& c) {
  world::VcdRecorder& w = c.board().waves();
  if (!w.recording()) return;
  // The recording belongs to the board that goes.
  if (const util::Status s = w.stop())
    c.out() << "wave: " << w.path() << " closed at the restart, " << w.bytes_written() << " bytes\n";
  else c.out() << "wave: " << s.error().message << "\n";
  for (const auto& n : w.take_notices()) c.out() << n << "\n";
}

// The waveform signals and groups after `wave on FILE` and `wave decode`.
std::vector<std::string> wave_words(Console& c, const Console::Args& words) {
  std::vector<std::string> out;
  if (words.size() < 2 || !((words[1] == "on" && words.size() >= 3) || words[1] == "decode")) return out;
  for (const auto& sig : c.board().waves().signals()) out.push_back(sig.name);
  for (const char* group : {"gpio", "relay", "serial", "irq"}) out.push_back(group);
  return out;
}

bool relay_cmd(Console& c, const Console::Args& a) {
  if (a.size() != 1) return c.usage_error();
  const hw::fpga::Relay& r = c.board().relay();
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02x", r.state());
  c.out() << "relay " << buf << ":";
  for (unsigned n = 0; n < hw::fpga::Relay::OUTPUTS; ++n) c.out() << " out" << n << "=" << (r.output(n) ? 1 : 0);
  c.out() << "\n";
  return true;
}

bool leds_cmd(Console& c, const Console::Args& a) {
  if (a.size() != 1) return c.usage_error();
  hw::s3c6410::Gpio& g = c.board().gpio();
  c.out() << "leds:";
  for (unsigned pin = 9; pin <= 11; ++pin)
    c.out() << " GPN" << pin << "=" << (g.pad_level(hw::s3c6410::Port::N, pin) ? 1 : 0)
            << (g.is_output(hw::s3c6410::Port::N, pin) ? "" : "(input)");
  c.out() << "\n";
  return true;
}

std::vector<Command> WorldCommands::commands() {
  return {
      {"serial",
       "serial N [send|peer|sent|expect|stats ...]\n"
       "serial N                              the port's line settings (or not configured) and its far end\n"
       "serial N send DATA                    the far end of port N sends \"text\" or hex bytes\n"
       "serial N peer BAUD,BITS,PARITY,STOP   the far end's settings (parity 0/1/2 none/odd/even; stop 1, 2, 32)\n"
       "serial N peer follow                  the far end follows the port's settings (default)\n"
       "serial N sent                         what the far end received, with times\n"
       "serial N expect TEXT [TIMEOUT]        wait until the far end receives TEXT (default 10 s)\n"
       "serial N stats                        FIFO losses, framing and parity errors\n"
       "serial connect A B                    null-modem cable between ports A and B\n"
       "serial disconnect N                   take port N's cable away",
       "the far ends of the serial lines (help serial)",
       [this](Console& c, const Console::Args& a) { return serial(c, a); },
       true,
       {}},
      {"key",
       "key [press | release | hold DURATION | bounce MS]\n"
       "key                   the key's state and the level of GPN2\n"
       "key press             press the reset key (GPN2 high)\n"
       "key release           release it\n"
       "key hold DURATION     press it now, release it after DURATION (the board keeps running)\n"
       "key bounce MS         contact bounce of each later edge (0: clean edges)",
       "the reset key on GPN2 (help key)",
       key_cmd,
       false,
       {}},
      {"wave",
       "wave [on FILE [SIGNAL...] | off | decode SIGNAL [DECODER] | limit BYTES | signals]\n"
       "wave                       recording state, file and bytes written\n"
       "wave on FILE [SIGNAL...]   record a VCD of the signals (all by default): full names, pins\n"
       "                           (GPN9), ports (uart3) or groups (gpio, relay, serial); an existing\n"
       "                           FILE is replaced only when it is a waveform\n"
       "wave off                   write out and close the file; shows the sigrok-cli and PulseView\n"
       "                           commands that decode and show it\n"
       "wave decode SIGNAL [DEC]   decode a line of the last recording with sigrok-cli: a serial line\n"
       "                           (uart3_tx, uart3; its port's settings) or the IR receiver (GPM2;\n"
       "                           ir_nec, or DEC: ir_rc5, ...)\n"
       "wave limit BYTES           size limit of later recordings (default 256 MiB)\n"
       "wave signals               the signals that can be recorded",
       "waveforms of pins, relays and serial lines (help wave)",
       [this](Console& c, const Console::Args& a) { return wave(c, a); }, false, wave_words},
      {"relay", "relay", "the relay register and each output", relay_cmd, false, {}},
      {"leds", "leds", "the levels of the LED pins GPN9 to GPN11", leds_cmd, false, {}},
  };
}

}  // namespace

std::unique_ptr<CommandGroup> world_commands() { return std::make_unique<WorldCommands>(); }

}  // namespace board
