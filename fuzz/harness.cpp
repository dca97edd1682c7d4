// Fuzzing harness (see harness.h).
//
// A module target's input is read front to back as steps: one byte picks
// the step, the bytes after it its arguments (past the end every value is
// 0, so any input is a whole sequence). Steps are console commands (what a
// user could type: open, read, write, ioctl, poll, close, sleep, unbind,
// bind, rmmod, insmod, fail, and the world's serial, key, ir, net and link
// commands), run through the board's console as `tavrel-sim --bare run`
// would run them, or calls of two further processes started without
// waiting for their end (the console cannot say those), so that calls meet
// inside the drivers.
//
// The oracle, after every step and at the end (every process ended, every
// file closed, the module unloaded):
//  - kernel reports: BUG (a resource still held at unload among them),
//    oops, panic, WARNING;
//  - serial: the bytes read from a port are the bytes its far end sent, in
//    order, none twice and none made up (some may be lost: an overrun is
//    counted, a closed port drops its ring), on ports whose line was set up
//    before the first byte and not changed after;
//  - Ethernet: every frame the stack is handed is one the link partner
//    sent, handed over once, and one the receive filter admits (the board's
//    address, broadcast, multicast; anything in promiscuous mode); while
//    the device was not re-probed, the driver's rx_packets counts them;
//  - IR: once no send is in flight the emitter (GPL8) is low.
#include "fuzz/harness.h"

#include "board/board.h"
#include "bridge/common/protocol.h"
#include "bridge/server/server.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/panel.h"
#include "hw/fpga/uart.h"
#include "hw/s3c6410/gpio.h"
#include "world/ir/formats.h"

#include <kernel/net.h>
#include <linux/if.h>
#include <linux/netdevice.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fuzz {
namespace {

// ---- reading an input ----------------------------------------------------

class Input {
 public:
  Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool done() const { return i_ >= n_; }
  std::uint8_t u8() { return i_ < n_ ? d_[i_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
  // A value below n (n > 0).
  unsigned below(unsigned n) { return n <= 256 ? u8() % n : u16() % n; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(static_cast<unsigned>(v.size()))];
  }
  // Up to `max` bytes, their count first.
  std::vector<std::uint8_t> bytes(std::size_t max) {
    std::size_t len = u8();
    if (max > 255) len = len * max / 255;
    len = std::min(len, max);
    std::vector<std::uint8_t> v;
    for (std::size_t k = 0; k < len && !done(); ++k) v.push_back(u8());
    return v;
  }
  // A duration: mostly short, sometimes seconds.
  std::uint64_t duration_us() {
    const unsigned scale = below(4);
    const std::uint64_t v = u8();
    return scale == 0 ? v : scale == 1 ? v * 50 : scale == 2 ? v * 2000 : v * 40000;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_, i_ = 0;
};

std::string hex(const std::vector<std::uint8_t>& v) {
  std::string s;
  char b[4];
  for (auto x : v) {
    std::snprintf(b, sizeof b, "%02x", x);
    if (!s.empty()) s += ' ';
    s += b;
  }
  return s;
}

// ---- the modules ---------------------------------------------------------

enum class World { None, Serial, Ir, Key, Net };

struct ModuleTarget {
  std::string target;
  std::string module;
  std::vector<std::string> nodes;
  std::vector<std::string> devices;
  std::vector<long> ioctls;  // the commands worth trying; others come at random
  World world;
};

const std::vector<ModuleTarget>& module_targets() {
  static const std::vector<ModuleTarget> v = [] {
    std::vector<ModuleTarget> s;
    ModuleTarget uart{"fpga_uart", "FPGA_Tavrel_uart", {}, {}, {1, 0x541B}, World::Serial};
    for (int n = 0; n < 8; ++n) {
      uart.nodes.push_back("/dev/FPGA_Tavrel0" + std::to_string(n));
      uart.devices.push_back("FPGA_Tavrel_uart." + std::to_string(n));
    }
    s.push_back(uart);
    s.push_back({"fpga_ir",
                 "FPGA_Tavrel_ir",
                 {"/dev/FPGA_Tavrel11"},
                 {"FPGA_Tavrel_irDA.11"},
                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                 World::Ir});
    s.push_back({"reset_key",
                 "Tavrel_uart_convert_reset",
                 {"/dev/Tavrel_UART_Reset"},
                 {"Tavrel_UART_Convert_Reset.0"},
                 {},
                 World::Key});
    s.push_back({"relay", "FPGA_Tavrel_relay", {"/dev/FPGA_Tavrel19"}, {"FPGA_Tavrel_relay.19"}, {}, World::None});
    s.push_back({"led", "Tavrel_Led", {"/dev/Tavrel_Led"}, {"Tavrel_Led.0"}, {}, World::None});
    s.push_back({"dm9000", "dm9000_board", {}, {"dm8000"}, {}, World::Net});
    return s;
  }();
  return v;
}

const ModuleTarget* module_target(const std::string& target) {
  for (const auto& s : module_targets())
    if (s.target == target) return &s;
  return nullptr;
}

// Line settings records of ioctl 1 (baud, bits, parity, stop), good ones
// and refused ones; the fuzzer may also give eight bytes of its own.
struct LineRecord {
  std::uint32_t baud;
  std::uint16_t bits, parity;
};
const std::vector<std::vector<std::uint8_t>>& line_records() {
  static const std::vector<std::vector<std::uint8_t>> v = [] {
    const std::vector<std::array<std::uint32_t, 4>> t = {{115200, 8, 0, 1}, {9600, 8, 0, 1},   {57600, 7, 2, 1},
                                                         {38400, 8, 1, 2},  {460800, 8, 0, 1}, {14400, 5, 0, 32},
                                                         {56000, 8, 0, 1},  {9600, 5, 0, 2},   {0, 8, 0, 1}};
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& r : t) {
      std::vector<std::uint8_t> b(8);
      std::memcpy(b.data(), &r[0], 4);
      b[4] = static_cast<std::uint8_t>(r[1]);
      b[5] = static_cast<std::uint8_t>(r[2]);
      b[6] = static_cast<std::uint8_t>(r[3]);
      out.push_back(b);
    }
    return out;
  }();
  return v;
}

// ---- one run of a module target -----------------------------------------

class ModuleRun {
  using Console = board::Console;

 public:
  explicit ModuleRun(const ModuleTarget& s) : s_(s), board_(options()) {
    saved_hook_ = twin::Kernel::report_hook();
    twin::Kernel::report_hook() = [this](const std::string& r) { note("kernel report: " + r); };
    Console::Settings cs;
    cs.show_log = false;
    cs.call_limit_ns = twin::sec(20);
    con_ = std::make_unique<board::Console>(board_, out_, cs);
    for (auto& p : procs_) p.proc = &board_.spawn("fuzz");
    if (s_.world == World::Net) tap_ = kernel::net_add_rx_tap([this](const kernel::RxFrame& f) { delivered(f); });
  }
  ~ModuleRun() {
    if (tap_ >= 0) kernel::net_remove_rx_tap(tap_);
    con_.reset();
    twin::Kernel::report_hook() = saved_hook_;
  }

  Finding go(Input& in) {
    say("insmod " + s_.module);
    if (s_.world == World::Net) {
      say("net link up");
      say("sleep 3s");
    }
    for (unsigned steps = 0; !in.done() && steps < kStepsMax && !finding_; ++steps) {
      step(in);
      reap();
      check_after_step();
    }
    if (!finding_) finish();
    return finding_;
  }

  const std::vector<std::string>& lines() const { return lines_; }
  bool sayable() const { return direct_steps_ == 0; }

 private:
  static constexpr unsigned kStepsMax = 400;

  struct Proc {
    twin::Process* proc = nullptr;
    std::vector<std::pair<int, unsigned>> fds;  // fd, node index
    bool busy = false;
    twin::Process::Call call;
    enum Kind { Open, Read, Write, Ioctl, Close } kind = Open;
    unsigned node = 0;
    int fd = -1;
    std::uint64_t buf = 0;
  };

  static board::BoardOptions options() {
    board::BoardOptions o;
    o.sim.seed = 1;
    return o;
  }

  void note(const std::string& what) {
    if (!finding_) finding_.what = what + "\nsteps so far:\n" + joined_lines();
  }
  std::string joined_lines() const {
    std::string s;
    // Long data words are cut: the whole input replays with TAVREL_FUZZ_TRACE.
    for (const auto& l : lines_) s += "  " + (l.size() > 160 ? l.substr(0, 160) + " ..." : l) + "\n";
    if (direct_steps_) s += "  (and " + std::to_string(direct_steps_) + " calls of other processes)\n";
    return s;
  }

  // Runs one console line; returns what it printed.
  std::string say(const std::string& line) {
    lines_.push_back(line);
    out_.str("");
    con_->run_line(line);
    if (trace_) std::fprintf(stderr, "[%.6f] > %s\n%s", board_.now() / 1e9, line.c_str(), out_.str().c_str());
    return out_.str();
  }
  void trace_direct(const Proc& p, const char* what) {
    if (trace_) std::fprintf(stderr, "[%.6f] process %d: %s fd %d\n", board_.now() / 1e9, p.proc->pid(), what, p.fd);
  }

  // ---- steps ----
  void step(Input& in) {
    const unsigned pick = in.u8();
    const unsigned common = 12;
    if (pick % 32 < common) return common_step(pick % 32, in);
    if (pick % 32 < 24) return world_step(in);
    return direct_step(in);
  }

  std::string node_arg(Input& in) {
    if (s_.nodes.empty()) return "/dev/null";
    return in.pick(s_.nodes);
  }
  int console_fd(Input& in) {
    if (con_fds_.empty() || in.below(8) == 0) return static_cast<int>(in.below(6));
    auto it = con_fds_.begin();
    std::advance(it, in.below(static_cast<unsigned>(con_fds_.size())));
    return it->first;
  }

  void common_step(unsigned k, Input& in) {
    switch (k) {
      case 0:
      case 1: {  // open
        if (s_.nodes.empty()) return world_step(in);
        const unsigned n = in.below(static_cast<unsigned>(s_.nodes.size()));
        static const char* modes[] = {"rw", "ro", "wo"};
        std::string line = "open " + s_.nodes[n] + " " + modes[in.below(3)];
        if (in.below(4) == 0) line += " nonblock";
        const std::string o = say(line);
        int fd;
        if (std::sscanf(o.c_str(), "fd %d", &fd) == 1) con_fds_[fd] = n;
        return;
      }
      case 2: {  // close
        const int fd = console_fd(in);
        say("close " + std::to_string(fd));
        con_fds_.erase(fd);
        return;
      }
      case 3: {  // read
        const int fd = console_fd(in);
        const unsigned n = 1 + in.below(300);
        const std::string o = say("read " + std::to_string(fd) + " " + std::to_string(n));
        got_console_read(fd, o);
        return;
      }
      case 4: {  // write
        const int fd = console_fd(in);
        std::vector<std::uint8_t> data = in.bytes(s_.world == World::Ir ? 240 : 64);
        if (s_.world == World::Ir && in.below(2)) {
          // An IR code byte stream: durations of 3 bytes, short ones.
          data.resize(data.size() / 3 * 3);
          for (std::size_t i = 0; i < data.size(); i += 3) data[i + 1] = 0, data[i + 2] &= 0x03;
        }
        if (data.empty()) data.push_back(in.u8());
        say("write " + std::to_string(fd) + " " + hex(data));
        return;
      }
      case 5: {  // ioctl
        const int fd = console_fd(in);
        const long cmd =
            s_.ioctls.empty() || in.below(5) == 0 ? static_cast<long>(in.u32() % 0x10000) : in.pick(s_.ioctls);
        if (cmd == 1 && s_.world == World::Serial) {
          std::vector<std::uint8_t> rec = in.below(6) ? in.pick(line_records()) : in.bytes(8);
          const std::string o =
              say("ioctl " + std::to_string(fd) + " 1 bytes " + hex(rec.empty() ? std::vector<std::uint8_t>{0} : rec));
          line_set(fd, o.find("ioctl 0") != std::string::npos);
          return;
        }
        if (cmd == 0x541B && in.below(2)) {
          say("ioctl " + std::to_string(fd) + " FIONREAD");
          return;
        }
        const unsigned shape = in.below(3);
        if (shape == 0)
          say("ioctl " + std::to_string(fd) + " " + std::to_string(cmd) + " " +
              std::to_string(static_cast<int>(in.u32())));
        else if (shape == 1) say("ioctl " + std::to_string(fd) + " " + std::to_string(cmd));
        else {
          auto b = in.bytes(16);
          if (b.empty()) b.push_back(0);
          say("ioctl " + std::to_string(fd) + " " + std::to_string(cmd) + " bytes " + hex(b));
        }
        if (cmd == 1 && s_.world == World::Serial) line_set(fd, false);
        return;
      }
      case 6:  // poll
        say("poll " + std::to_string(console_fd(in)) + " " + std::to_string(in.below(4) == 0 ? -1 : int(in.below(50))));
        return;
      case 7:
      case 8:  // time
        say("sleep " + std::to_string(in.duration_us()) + "us");
        return;
      case 9: {  // unbind / bind
        if (s_.devices.empty()) return;
        const std::string& d = in.pick(s_.devices);
        say((in.below(2) ? "unbind " : "bind ") + d);
        disturbed();
        return;
      }
      case 10: {  // module
        const unsigned k2 = in.below(3);
        if (k2 == 0) say("rmmod " + s_.module);
        else say("insmod " + s_.module);
        disturbed();
        return;
      }
      case 11: {  // fault injection
        const auto& services = twin::Faults::services();
        if (services.empty()) return;
        say("fail " + in.pick(services) + " " + std::to_string(1 + in.below(6)));
        disturbed();
        return;
      }
    }
  }

  void world_step(Input& in) {
    switch (s_.world) {
      case World::Serial: {
        const unsigned port = in.below(8);
        const unsigned k = in.below(8);
        if (k < 6) {  // the far end sends bytes of its running pattern
          const unsigned n = 1 + in.below(200);
          std::vector<std::uint8_t> b;
          for (unsigned i = 0; i < n; ++i) b.push_back(pattern(port, sent_[port].size() + i));
          const std::string o = say("serial " + std::to_string(port) + " send " + hex(b));
          unsigned queued = 0;
          if (std::sscanf(o.c_str(), "serial %*u: peer sends %u", &queued) == 1) {
            b.resize(std::min<std::size_t>(queued, b.size()));
            if (!line_ok_[port]) settled_[port] = false;
            sent_[port].insert(sent_[port].end(), b.begin(), b.end());
          }
        } else if (k == 6) {
          static const char* peers[] = {"9600,8,0,1", "115200,7,2,1", "follow"};
          say("serial " + std::to_string(port) + " peer " + peers[in.below(3)]);
          settled_[port] = false;
        } else {
          say("serial " + std::to_string(port) + " stats");
        }
        return;
      }
      case World::Ir: {
        const unsigned k = in.below(5);
        if (k == 0) {
          std::string line = "ir remote raw";
          const unsigned n = 1 + in.below(40);
          for (unsigned i = 0; i < n; ++i) line += " " + std::to_string(50 + in.u16() % 12000);
          say(line);
        } else if (k == 1) {
          say("ir remote nec " + std::to_string(in.u8()) + " " + std::to_string(in.u8()));
        } else if (k == 2) {
          say("ir remote rc5 " + std::to_string(in.below(32)) + " " + std::to_string(in.below(128)));
        } else if (k == 3) {
          static const char* bits[] = {"12", "15", "20"};
          say(std::string("ir remote sirc ") + bits[in.below(3)] + " " + std::to_string(in.below(32)) + " " +
              std::to_string(in.below(128)));
        } else {
          say("ir seen");
        }
        return;
      }
      case World::Key: {
        const unsigned k = in.below(4);
        if (k == 0) say("key press");
        else if (k == 1) say("key release");
        else if (k == 2) say("key bounce " + std::to_string(in.below(20)));
        else say("key hold " + std::to_string(in.duration_us()) + "us");
        return;
      }
      case World::Net: return net_step(in);
      case World::None: say("sleep " + std::to_string(in.duration_us()) + "us"); return;
    }
  }

  void net_step(Input& in) {
    const unsigned k = in.below(12);
    if (k < 5) {  // the link partner sends a frame
      std::vector<std::uint8_t> f;
      const unsigned dst = in.below(5);
      const net_device* dev = kernel::netdev_by_name("eth0");
      std::array<std::uint8_t, 6> mac{};
      if (dst == 0 && dev) std::copy(dev->dev_addr, dev->dev_addr + 6, mac.begin());
      else if (dst == 1) mac.fill(0xff);
      else if (dst == 2) mac = {0x01, 0x00, 0x5e, 0x00, 0x00, static_cast<std::uint8_t>(in.below(4))};
      else if (dst == 3) mac = {0x33, 0x33, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(in.below(4))};
      else
        for (auto& x : mac) x = in.u8() & 0xfe;
      f.insert(f.end(), mac.begin(), mac.end());
      for (int i = 0; i < 6; ++i) f.push_back(static_cast<std::uint8_t>(0x02 + i));
      f.push_back(0x88);
      f.push_back(0xb5);
      const std::uint32_t tag = ++tags_;
      for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
      const std::size_t extra = in.below(8) == 0 ? 1500 + in.below(600) : in.below(200);
      for (std::size_t i = 0; i < extra; ++i) f.push_back(static_cast<std::uint8_t>(i));
      std::string line = "net inject ";
      const unsigned flags = in.below(8);
      const bool runt = flags == 1, badfcs = flags == 2;
      if (runt) line += "runt ";
      if (badfcs) line += "badfcs ";
      const std::string o = say(line + hex(f));
      // Bad on the wire: a bad FCS, unpadded below the 60-byte minimum (a
      // runt), or longer than 1522 bytes with the FCS (RCR's DIS_LONG).
      if (o.find("error") == std::string::npos) injected_[tag] = {badfcs || (runt && f.size() < 60) || f.size() > 1518};
      return;
    }
    static const std::vector<std::string> cmds = {"ifconfig eth0 up",
                                                  "ifconfig eth0 down",
                                                  "ifconfig eth0 promisc",
                                                  "ifconfig eth0 -promisc",
                                                  "ifconfig eth0 allmulti",
                                                  "ifconfig eth0 -allmulti",
                                                  "net link down",
                                                  "net link up",
                                                  "net link up 10 half",
                                                  "suspend dm8000",
                                                  "resume dm8000",
                                                  "net stats",
                                                  "ip maddr add eth0 01:00:5e:00:00:01",
                                                  "ip maddr del eth0 01:00:5e:00:00:01",
                                                  "ip maddr add eth0 33:33:00:00:00:02"};
    if (k < 11) {
      const std::string& c = in.pick(cmds);
      say(c);
      if (c.rfind("suspend", 0) == 0 || c.rfind("resume", 0) == 0) counted_ = false;
      return;
    }
    std::vector<std::uint8_t> f(6, 0xff);
    for (int i = 0; i < 6; ++i) f.push_back(static_cast<std::uint8_t>(0x10 + i));
    f.push_back(0x88);
    f.push_back(0xb5);
    auto body = in.bytes(1600);
    f.insert(f.end(), body.begin(), body.end());
    say("net send eth0 " + hex(f));
  }

  // Calls of the two other processes, started and left running.
  void direct_step(Input& in) {
    Proc& p = procs_[in.below(2)];
    if (p.busy || s_.nodes.empty()) return;
    ++direct_steps_;
    twin::Process& pr = *p.proc;
    const unsigned k = in.below(6);
    auto fd_of = [&](unsigned* node) {
      if (p.fds.empty()) {
        *node = 0;
        return static_cast<int>(in.below(4));
      }
      const auto& e = p.fds[in.below(static_cast<unsigned>(p.fds.size()))];
      *node = e.second;
      return e.first;
    };
    if (k == 5) {
      trace_direct(p, "signal");
      pr.kill(in.below(2) ? SIGINT : SIGTERM);
      return;
    }
    p.busy = true;
    if (k == 0) {
      p.kind = Proc::Open;
      p.node = in.below(static_cast<unsigned>(s_.nodes.size()));
      const std::string path = s_.nodes[p.node];
      const int flags = in.below(2) ? 2 /*O_RDWR*/ : (in.below(2) ? 0 : 1);
      // open and close return at once in these drivers: run to their end.
      p.busy = false;
      p.fd = pr.open(path, flags);
      trace_direct(p, "open");
      if (p.fd >= 0) p.fds.emplace_back(p.fd, p.node);
      return;
    } else if (k == 1) {
      p.kind = Proc::Read;
      p.fd = fd_of(&p.node);
      const std::size_t n = 1 + in.below(300);
      p.buf = pr.alloc(n);
      p.call = pr.read_async(p.fd, p.buf, n);
    } else if (k == 2) {
      p.kind = Proc::Write;
      p.fd = fd_of(&p.node);
      auto data = in.bytes(120);
      if (s_.world == World::Ir) {
        data.resize(data.size() / 3 * 3);
        for (std::size_t i = 0; i < data.size(); i += 3) data[i + 1] = 0, data[i + 2] &= 0x03;
      }
      if (data.empty()) data = {0x10, 0, 0};
      p.buf = pr.put(data.data(), data.size());
      p.call = pr.write_async(p.fd, p.buf, data.size());
    } else if (k == 3) {
      p.kind = Proc::Ioctl;
      p.fd = fd_of(&p.node);
      const long cmd = s_.ioctls.empty() ? in.u8() : in.pick(s_.ioctls);
      unsigned long arg = in.u8();
      if (cmd == 1 && s_.world == World::Serial) {
        settled_[p.node] = false;
        const auto& rec = in.pick(line_records());
        arg = pr.put(rec.data(), rec.size());
      } else if (cmd == 0x541B) {
        arg = pr.alloc(4);
      }
      p.call = pr.ioctl_async(p.fd, static_cast<unsigned>(cmd), arg);
    } else {
      p.kind = Proc::Close;
      p.fd = fd_of(&p.node);
      trace_direct(p, "close");
      p.busy = false;
      pr.close(p.fd);
      p.fds.erase(std::remove_if(p.fds.begin(), p.fds.end(), [&](auto& e) { return e.first == p.fd; }), p.fds.end());
      return;
    }
    static const char* names[] = {"open", "read", "write", "ioctl", "close"};
    trace_direct(p, names[p.kind]);
  }

  // Collects what finished calls of the other processes brought.
  void reap() {
    for (auto& p : procs_) {
      if (!p.busy || !p.call.done()) continue;
      p.busy = false;
      const long r = p.call.result();
      if (trace_) std::fprintf(stderr, "[%.6f] process %d: returned %ld\n", board_.now() / 1e9, p.proc->pid(), r);
      // (open and close run to their end when they are made.)
      if (p.kind == Proc::Read && r > 0 && s_.world == World::Serial) {
        const auto data = p.proc->get(p.buf, static_cast<std::size_t>(r));
        got_bytes(p.node, data);
      }
    }
  }

  // ---- the oracle ----
  void check_after_step() {
    const auto& log = board_.kernel().log().lines();
    if (log.size() < log_seen_) log_seen_ = 0;  // cleared
    for (; log_seen_ < log.size(); ++log_seen_) {
      const std::string& t = log[log_seen_].text;
      if (t.rfind("WARNING", 0) == 0 || t.rfind("BUG", 0) == 0 || t.rfind("Unable to handle", 0) == 0 ||
          t.rfind("Kernel panic", 0) == 0 || t.find("irq storm") != std::string::npos)
        note("kernel log: " + t);
    }
    if (s_.world == World::Ir) {
      bool sending = false;
      for (auto& p : procs_) sending |= p.busy && p.kind == Proc::Write;
      if (!sending && board_.gpio().pad_level(hw::s3c6410::Port::L, 8))
        note("IR: the emitter GPL8 is high with no send in flight");
    }
  }

  void finish() {
    // Every other process ends (its calls interrupted, its files closed).
    for (auto& p : procs_) {
      if (p.busy) p.proc->kill(SIGKILL);
    }
    board_.run_for(twin::sec(10));
    reap();
    for (auto& p : procs_) {
      if (p.busy) {
        note("a call of another process did not return after SIGKILL and 10 s");
        return;
      }
      for (auto& e : p.fds) p.proc->close(e.first);
      p.fds.clear();
    }
    for (auto& [fd, node] : std::map<int, unsigned>(con_fds_)) say("close " + std::to_string(fd));
    con_fds_.clear();
    say("fail clear");
    if (s_.world == World::Net) check_net_counts();
    say("sleep 1s");
    say("rmmod " + s_.module);
    check_after_step();
  }

  // Serial bookkeeping.
  static std::uint8_t pattern(unsigned port, std::size_t i) {
    // A sequence whose runs are unlike each other (a byte read twice, or
    // out of order, does not fit where it lands).
    std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + port * 40503u;
    return static_cast<std::uint8_t>(x >> 24);
  }
  void line_set(int fd, bool ok) {
    auto it = con_fds_.find(fd);
    if (it == con_fds_.end()) return;
    const unsigned port = it->second;
    if (sent_[port].empty() && ok) line_ok_[port] = true;
    else settled_[port] = false;
  }
  void disturbed() {
    for (auto& s : settled_) s = false;
    counted_ = false;
  }
  void got_console_read(int fd, const std::string& o) {
    auto it = con_fds_.find(fd);
    if (it == con_fds_.end()) return;
    unsigned n = 0;
    const auto at = o.find("read ");
    if (at == std::string::npos || std::sscanf(o.c_str() + at, "read %u:", &n) != 1 || n == 0) return;
    std::vector<std::uint8_t> data;
    std::istringstream hexes(o.substr(o.find(':', at) + 1));
    for (unsigned i = 0; i < n; ++i) {
      unsigned b;
      if (!(hexes >> std::hex >> b)) break;
      data.push_back(static_cast<std::uint8_t>(b));
    }
    got_bytes(it->second, data);
  }
  void got_bytes(unsigned port, const std::vector<std::uint8_t>& data) {
    if (s_.world != World::Serial || port >= 8) return;
    auto& at = read_at_[port];
    const auto& sent = sent_[port];
    // A line of fewer than 8 data bits carries the low bits of each byte.
    const auto& fmt = board_.uart(port).line_format();
    const std::uint8_t mask = fmt ? static_cast<std::uint8_t>((1u << fmt->data_bits) - 1) : 0xff;
    for (auto b : data) {
      if (!settled_[port]) return;
      while (at < sent.size() && (sent[at] & mask) != b) ++at;
      if (at == sent.size()) {
        note("serial " + std::to_string(port) +
             ": a byte was read that the far end did not send next (read twice, "
             "out of order or made up): " +
             std::to_string(b));
        return;
      }
      ++at;
    }
  }

  // Ethernet bookkeeping.
  struct Injected {
    bool bad;  // runt, bad FCS or too long: the chip must not hand it on as good
  };
  void delivered(const kernel::RxFrame& f) {
    if (f.bytes.size() < 18 || f.bytes[12] != 0x88 || f.bytes[13] != 0xb5) return;
    std::uint32_t tag = 0;
    for (int i = 0; i < 4; ++i) tag |= static_cast<std::uint32_t>(f.bytes[14 + i]) << (8 * i);
    if (f.bytes[6] == 0x10) return;  // our own transmission looped back: not injected
    auto it = injected_.find(tag);
    if (it == injected_.end())
      return note("Ethernet: the stack was handed a frame the partner never sent (tag " + std::to_string(tag) + ")");
    if (!delivered_tags_.insert(tag).second)
      note("Ethernet: frame " + std::to_string(tag) + " handed to the stack twice");
    if (it->second.bad) note("Ethernet: a runt, bad-FCS or oversized frame was handed to the stack as good");
    const net_device* dev = kernel::netdev_by_name("eth0");
    const bool unicast = !(f.bytes[0] & 1);
    if (dev && unicast && !(dev->flags & IFF_PROMISC) &&
        !std::equal(f.bytes.begin(), f.bytes.begin() + 6, dev->dev_addr))
      note("Ethernet: a unicast frame for another address passed the filter outside promiscuous mode");
  }
  void check_net_counts() {
    const net_device* dev = kernel::netdev_by_name("eth0");
    if (!dev) return;
    const auto c = kernel::netdev_counters(dev);
    // Every frame offered was dropped by the stack, waits in its queue, was
    // sent, was dropped by the driver, or is one of the two the chip holds.
    const std::uint64_t accounted = c.tx_dropped_down + c.tx_dropped_queue + c.tx_dropped_reset + c.txq_len +
                                    dev->stats.tx_packets + dev->stats.tx_dropped;
    if (accounted > c.tx_offered || c.tx_offered - accounted > 2)
      note("Ethernet: " + std::to_string(c.tx_offered) + " frames offered, " + std::to_string(accounted) +
           " dropped, queued or sent, more than two unaccounted for (or too many)");
    // rx_packets counts what the driver handed on; only meaningful while
    // the device was neither re-probed nor suspended.
    if (!counted_) return;
    if (dev->stats.rx_packets != c.rx_delivered + c.rx_dropped_backlog)
      note("Ethernet: rx_packets " + std::to_string(dev->stats.rx_packets) + " but the stack got " +
           std::to_string(c.rx_delivered) + " and dropped " + std::to_string(c.rx_dropped_backlog));
  }

  const ModuleTarget& s_;
  board::Board board_;
  std::ostringstream out_;
  std::unique_ptr<board::Console> con_;
  std::function<void(const std::string&)> saved_hook_;
  std::vector<std::string> lines_;
  unsigned direct_steps_ = 0;
  // TAVREL_FUZZ_TRACE=1: every step and what it printed, on standard error.
  const bool trace_ = std::getenv("TAVREL_FUZZ_TRACE") != nullptr;
  Finding finding_;
  std::size_t log_seen_ = 0;
  std::map<int, unsigned> con_fds_;  // the console's open files and their node
  std::array<Proc, 2> procs_;
  // serial
  std::array<std::vector<std::uint8_t>, 8> sent_;
  std::array<std::size_t, 8> read_at_{};
  std::array<bool, 8> line_ok_{};
  std::array<bool, 8> settled_ = {true, true, true, true, true, true, true, true};
  // ethernet
  int tap_ = -1;
  std::uint32_t tags_ = 0;
  std::map<std::uint32_t, Injected> injected_;
  std::set<std::uint32_t> delivered_tags_;
  bool counted_ = true;
};

// ---- parser targets ------------------------------------------------------

Finding run_ir_formats(const std::uint8_t* data, std::size_t size) {
  namespace ir = world::ir;
  Input in(data, size);
  const unsigned how = in.u8();
  const std::string text(reinterpret_cast<const char*>(data) + std::min<std::size_t>(size, 1), size ? size - 1 : 0);
  static const char* names[] = {"", "x.bin", "irda.db", "x.ir", "x.txt", "x.mode2", "x.pronto"};
  auto code = ir::read_any(text, names[how % 7]);
  if (!code) return {};
  // What was read writes out in every format it fits, and reads back.
  for (const char* fmt : {"bytes", "db", "counts", "us", "mode2", "pronto", "flipper"}) {
    const auto f = ir::format_from_name(fmt);
    if (!f) continue;
    auto w = ir::write_code(*f, *code);
    if (!w) continue;
    auto back = ir::read_code(*f, *w);
    if (!back)
      return {std::string("IR formats: a code written as ") + fmt + " does not read back: " + back.error().text()};
  }
  (void)ir::flipper_names(text);
  return {};
}

Finding run_console_words(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  board::BoardOptions o;
  board::Board b(o);
  std::ostringstream out;
  board::Console::Settings cs;
  cs.show_log = false;
  cs.call_limit_ns = twin::sec(2);
  board::Console con(b, out, cs);
  Finding f;
  auto saved = twin::Kernel::report_hook();
  twin::Kernel::report_hook() = [&](const std::string& r) {
    if (!f) f.what = "kernel report: " + r;
  };
  // Every command is split, tokenised and its numbers and data parsed;
  // then it runs on the bare board (none may harm it), except those that
  // reach the host (programs, files) or run the board for long.
  static const std::set<std::string> left_out = {"exec", "spawn", "wave",  "net",   "ir",     "exit",
                                                 "quit", "trace", "sleep", "dmesg", "output", "serial",
                                                 "key",  "poll",  "read",  "write", "lan"};
  for (const auto& cmd : board::Console::split_commands(line)) {
    board::Console::Args words;
    std::string err;
    if (!board::Console::tokenize(cmd, &words, &err) || words.empty()) continue;
    for (const auto& w : words) (void)board::Console::parse_int(w);
    (void)board::Console::parse_data(words, &err);
    std::string w0 = words[0];
    if (!w0.empty() && w0[0] == '!') w0.erase(0, 1);
    if (left_out.count(w0)) continue;
    con.run_line(cmd);
  }
  twin::Kernel::report_hook() = saved;
  return f;
}

// A capture file replayed into a board with the Ethernet driver up.
Finding run_pcap(const std::uint8_t* data, std::size_t size) {
  char path[] = "/tmp/tavrel-fuzz-pcap-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  for (std::size_t off = 0; off < size;) {
    const ssize_t w = ::write(fd, data + off, size - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
  ::close(fd);
  Finding f;
  {
    board::Board b;
    std::ostringstream out;
    board::Console::Settings cs;
    cs.show_log = false;
    board::Console con(b, out, cs);
    auto saved = twin::Kernel::report_hook();
    twin::Kernel::report_hook() = [&](const std::string& r) {
      if (!f) f.what = "kernel report: " + r;
    };
    con.run_line("insmod dm9000_board; ifconfig eth0 up; net link up; sleep 3s");
    con.run_line(std::string("net replay ") + path);
    con.run_line("sleep 200ms; net stats; net replay off; rmmod dm9000_board");
    twin::Kernel::report_hook() = saved;
  }
  ::unlink(path);
  return f;
}

// ---- the bridge's request decoder ---------------------------------------

// A board program is outside code: a child process connects to the board's
// bridge with the board's token, as the preload library would, then sends
// the input's requests (any operation, descriptor number, argument and
// payload, its own buffers' addresses or any other; waiting for each reply
// or not). The twin serves them on a board with the serial and relay
// modules; whatever it does must stay inside the board.
void bridge_client(const std::string& sock, const std::string& token, const std::uint8_t* data, std::size_t size) {
  namespace proto = bridge::proto;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) _exit(0);
  static std::uint8_t buf[65536];  // user memory the requests may point at
  std::vector<std::uint64_t> inos;
  proto::LaneArea* lane = nullptr;
  int lane_req = -1, lane_rep = -1;
  auto send = [&](const proto::Request& r, const std::string& payload) {
    std::string msg(reinterpret_cast<const char*>(&r), sizeof r);
    msg += payload;
    (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  };
  auto await = [&](int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return;
    char rbuf[8192];
    union {
      cmsghdr h;
      char b[CMSG_SPACE(sizeof(int) * 4)];
    } cm;
    iovec iov{rbuf, sizeof rbuf};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cm.b;
    mh.msg_controllen = sizeof cm.b;
    if (::recvmsg(fd, &mh, MSG_DONTWAIT) <= 0) return;
    for (cmsghdr* h = CMSG_FIRSTHDR(&mh); h; h = CMSG_NXTHDR(&mh, h))
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
        const int cnt = static_cast<int>((h->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        int got[4] = {-1, -1, -1, -1};
        std::memcpy(got, CMSG_DATA(h), sizeof(int) * static_cast<std::size_t>(std::min(cnt, 4)));
        if (cnt == 3) {
          // A lane: its area, request eventfd and reply pipe.
          if (lane) ::munmap(lane, proto::kLaneBytes);
          for (int x : {lane_req, lane_rep})
            if (x >= 0) ::close(x);
          void* m = ::mmap(nullptr, proto::kLaneBytes, PROT_READ | PROT_WRITE, MAP_SHARED, got[0], 0);
          ::close(got[0]);
          lane = m == MAP_FAILED ? nullptr : static_cast<proto::LaneArea*>(m);
          lane_req = got[1];
          lane_rep = got[2];
          continue;
        }
        struct stat st {};
        if (::fstat(got[0], &st) == 0) inos.push_back(st.st_ino);
        if (inos.size() > 4) ::close(got[0]);  // a few stay open, the rest are released at once
      }
  };
  // A lane's reply: whatever the pipe holds is taken off it.
  auto await_lane = [&](int ms) {
    pollfd p{lane_rep, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return;
    char rbuf[32768];
    (void)::read(lane_rep, rbuf, sizeof rbuf);
  };
  proto::Request hello;
  hello.op = proto::Op::Hello;
  hello.a[0] = getpid();
  send(hello, token + std::string(1, '\0') + "fuzz");
  await(500);
  Input in(data, size);
  static const std::vector<std::string> paths = {"/dev/FPGA_Tavrel00",
                                                 "/dev/FPGA_Tavrel19",
                                                 "/dev/FPGA_Tavrel03",
                                                 "/dev/null",
                                                 "/dev/../dev/FPGA_Tavrel01",
                                                 "/etc/passwd",
                                                 ""};
  for (unsigned n = 0; !in.done() && n < 64; ++n) {
    proto::Request r;
    const unsigned pick = in.u8();
    if (pick == 0xff) r.magic = in.u32();
    r.op = static_cast<proto::Op>(pick < 0xf0 ? 1 + pick % 21 : in.u32());
    r.ino = inos.empty() || in.below(8) == 0 ? in.u32() : inos[in.below(static_cast<unsigned>(inos.size()))];
    for (auto& x : r.a) {
      const unsigned shape = in.below(5);
      x = shape == 0   ? static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(buf) + in.u16())
          : shape == 1 ? static_cast<std::int64_t>(in.u32()) | (static_cast<std::int64_t>(in.u32()) << 32)
          : shape == 2 ? -static_cast<std::int64_t>(in.u8())
                       : static_cast<std::int64_t>(in.u16());
    }
    std::string payload;
    const unsigned pk = in.below(4);
    if (pk == 0) payload = in.pick(paths);
    else if (pk == 1) {
      auto b = in.bytes(5000);
      payload.assign(b.begin(), b.end());
    }
    if (in.below(3)) payload.push_back('\0');
    if (lane && in.below(2) == 0) {
      // By the lane, with a length that may lie about the payload.
      std::memcpy(&lane->req, &r, sizeof r);
      std::memcpy(lane->req_pay, payload.data(), std::min(payload.size(), proto::kPayloadMax));
      lane->req_len = in.below(8) == 0 ? in.u32() : std::min(payload.size(), proto::kPayloadMax);
      const std::uint64_t one = 1;
      (void)::write(lane_req, &one, sizeof one);
      await_lane(in.below(6) == 0 ? 0 : 20);
      await(0);
    } else {
      send(r, payload);
      await(in.below(6) == 0 ? 0 : 20);
    }
  }
  _exit(0);
}

Finding run_bridge(const std::uint8_t* data, std::size_t size) {
  Finding f;
  char dir[] = "/tmp/tavrel-fuzz-bridge-XXXXXX";
  if (!mkdtemp(dir)) return {};
  {
    board::Board b;
    auto saved = twin::Kernel::report_hook();
    twin::Kernel::report_hook() = [&](const std::string& r) {
      if (!f) f.what = "kernel report: " + r;
    };
    b.insmod("FPGA_Tavrel_uart");
    b.insmod("FPGA_Tavrel_relay");
    bridge::ServerOptions o;
    o.root = std::string(dir) + "/root";
    o.grace_wall_ns = 1'000'000;
    {
      bridge::Server srv(b.kernel(), o);
      std::string token;
      for (const auto& e : srv.client_env())
        if (e.rfind(std::string(bridge::proto::kEnvToken) + "=", 0) == 0) token = e.substr(e.find('=') + 1);
      const pid_t child = fork();
      if (child == 0) bridge_client(srv.socket_path(), token, data, size);
      if (child > 0) {
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
          srv.step(b.now() + twin::sec(1), 1'000'000);
          if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) {
            ::kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
          }
        }
        // The client is gone: the twin gives back what it held.
        for (int i = 0; i < 50; ++i) srv.step(b.now() + 10'000'000, 1'000'000);
      }
    }
    if (!f && b.rmmod("FPGA_Tavrel_relay") != 0)
      f.what = "bridge: the relay module stays in use after its client ended";
    if (!f && b.rmmod("FPGA_Tavrel_uart") != 0)
      f.what = "bridge: the serial module stays in use after its client ended";
    twin::Kernel::report_hook() = saved;
  }
  std::filesystem::remove_all(dir);
  return f;
}

// ---- the command line -----------------------------------------------------

// tavrel-sim's arguments (words separated by NUL bytes) through its own
// parser and the checks main makes before anything boots: whatever is
// given, it is refused with a usage error or read into values main can use.
Finding run_cmdline(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words = {"tavrel-sim"};
  std::string w;
  for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.push_back(w);
      w.clear();
    } else {
      w.push_back(static_cast<char>(data[i]));
    }
  }
  if (!w.empty()) words.push_back(w);
  std::vector<char*> argv;
  for (auto& x : words) argv.push_back(x.data());
  argv.push_back(nullptr);
  board::cmdline::Parser p;
  try {
    p.app.parse(static_cast<int>(words.size()), argv.data());
  } catch (const CLI::ParseError&) {
    return {};  // a usage error (or --help, --version)
  }
  if (!board::Console::parse_int(p.cl.seed))
    return {"command line: a --seed the parser took is no number: " + p.cl.seed};
  if (!p.cl.root.empty()) (void)board::cmdline::root_problem(p.cl.root);
  if (!p.cl.panel.empty()) {
    board::PanelOptions po;
    (void)board::parse_panel_address(p.cl.panel, &po);
  }
  return {};
}

}  // namespace

const std::vector<std::string>& targets() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> t;
    for (const auto& s : module_targets()) t.push_back(s.target);
    for (const char* p : {"ir_formats", "pcap", "console_words", "bridge", "cmdline"}) t.push_back(p);
    return t;
  }();
  return v;
}

bool is_module_target(const std::string& target) { return module_target(target) != nullptr; }

Finding run(const std::string& target, const std::uint8_t* data, std::size_t size) {
  if (const ModuleTarget* s = module_target(target)) {
    Input in(data, size);
    ModuleRun r(*s);
    return r.go(in);
  }
  if (target == "ir_formats") return run_ir_formats(data, size);
  if (target == "pcap") return run_pcap(data, size);
  if (target == "console_words") return run_console_words(data, size);
  if (target == "bridge") return run_bridge(data, size);
  if (target == "cmdline") return run_cmdline(data, size);
  return {"no fuzz target '" + target + "'"};
}

std::optional<std::string> script(const std::string& target, const std::uint8_t* data, std::size_t size,
                                  std::string* why_not) {
  const ModuleTarget* s = module_target(target);
  if (!s) {
    if (why_not) *why_not = "not a module target";
    return std::nullopt;
  }
  Input in(data, size);
  ModuleRun r(*s);
  const Finding f = r.go(in);
  if (!r.sayable()) {
    if (why_not) *why_not = "calls of other processes in flight cannot be said as console commands";
    return std::nullopt;
  }
  std::string text =
      "# " + target + (f ? ": " + f.what.substr(0, f.what.find('\n')) : std::string(": runs clean")) + "\n";
  for (const auto& l : r.lines()) text += l + "\n";
  return text;
}

}  // namespace fuzz
