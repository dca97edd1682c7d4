// Console commands for the infra-red world of the board: the remote pointed
// at the receiver, and the instruments on the eight output ports.
//
//   ir remote raw US US ...              marks and spaces in microseconds
//   ir remote nec ADDR CMD [repeats N]   an NEC frame and N repeat codes
//   ir remote rc5 ADDR CMD               an RC5 frame (RC5X for commands 64-127)
//   ir remote sirc BITS ADDR CMD [repeats N]  a Sony frame of 12, 15 or 20 bits, N more (default 2)
//   ir remote file FILE [NAME]           a code file (its format told from it);
//                                        NAME picks a signal of a Flipper file
//   ir seen [PORT]                       what the ports sent since the last look
//
// The remote commands return at once: the code plays in virtual time, after
// any code still playing, while later commands run.
#include "cli/command_groups.h"

#include <world/host_files.h>
#include <world/ir/code.h>
#include <world/ir/formats.h>
#include <world/ir/protocol.h>
#include <world/ir_observer.h>
#include <world/ir_remote.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace board {

namespace {

namespace ir = world::ir;

bool parse_field(Console& c, const std::string& word, const char* what, std::uint32_t max, std::uint32_t* out) {
  auto v = Console::parse_int(word);
  if (!v || *v < 0 || *v > static_cast<long long>(max))
    return c.fail("bad " + std::string(what) + " '" + word + "' (0 to " + std::to_string(max) + ")");
  *out = static_cast<std::uint32_t>(*v);
  return true;
}

// Reads a regular file of at most the codec's input bound (a FIFO or a
// device would hold the board).
bool read_file(Console& c, const std::string& path, std::string* data) {
  std::string err;
  const int fd = world::open_regular_file(path, &err);
  if (fd < 0) return c.fail(err);
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n < 0) continue;
    s.append(buf, static_cast<std::size_t>(n));
    if (s.size() > ir::MAX_INPUT_BYTES) {
      ::close(fd);
      return c.fail("'" + path + "' is larger than " + std::to_string(ir::MAX_INPUT_BYTES) + " bytes");
    }
  }
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) return c.fail("cannot read '" + path + "': " + std::strerror(read_errno));
  *data = std::move(s);
  return true;
}

// The code a remote command names, and how to call it.
bool remote_code(Console& c, const Console::Args& a, ir::Code* code, std::string* what) {
  if (a.size() < 3) return c.usage_error({"remote"});
  const std::string& kind = a[2];
  if (kind == "raw") {
    if (a.size() < 4) return c.usage_error({"remote", "raw"});
    if (a.size() - 3 > world::IrRemote::DURATIONS_MAX)
      return c.fail("more than " + std::to_string(world::IrRemote::DURATIONS_MAX) + " durations");
    for (std::size_t i = 3; i < a.size(); ++i) {
      std::uint32_t us;
      if (!parse_field(c, a[i], "duration", world::IrRemote::DURATION_US_MAX, &us)) return false;
      if (us == 0)
        return c.fail("bad duration '" + a[i] + "' (1 to " + std::to_string(world::IrRemote::DURATION_US_MAX) + ")");
      code->us.push_back(us);
    }
    *what = "raw code";
    return true;
  }
  if (kind == "file") {
    if (a.size() != 4 && a.size() != 5) return c.usage_error({"remote", "file"});
    std::string data;
    if (!read_file(c, a[3], &data)) return false;
    ir::ReadOptions o;
    if (a.size() == 5) {
      // Only a Flipper file holds named signals; a name given with any
      // other file would be dropped without a word.
      const auto f = ir::detect_format(data, a[3]);
      if (f && *f != ir::Format::Flipper)
        return c.fail(a[3] + ": a " + std::string(ir::format_name(*f)) +
                      " file holds one code; NAME picks a signal of a Flipper file");
      o.name = a[4];
    }
    auto r = ir::read_any(data, a[3], o);
    if (!r) return c.fail(a[3] + ": " + r.error().text());
    *code = std::move(r).value();
    *what = a.size() == 5 ? a[3] + " " + a[4] : a[3];
    return true;
  }
  ir::Message m;
  std::size_t next = 0;
  if (kind == "nec" || kind == "rc5") {
    if (a.size() < 5) return c.usage_error({"remote", kind});
    m.protocol = kind == "nec" ? ir::Protocol::NEC : ir::Protocol::RC5;
    std::uint32_t cmd;
    const ir::FieldLimits lim = ir::limits(kind == "nec" ? ir::Protocol::NEC : ir::Protocol::RC5X);
    if (!parse_field(c, a[3], "address", lim.max_address, &m.address) ||
        !parse_field(c, a[4], "command", lim.max_command, &cmd))
      return false;
    m.command = cmd;
    if (m.protocol == ir::Protocol::RC5 && cmd > ir::limits(ir::Protocol::RC5).max_command)
      m.protocol = ir::Protocol::RC5X;  // extended RC5 carries commands 64-127
    next = 5;
  } else if (kind == "sirc") {
    if (a.size() < 6) return c.usage_error({"remote", "sirc"});
    const std::string& bits = a[3];
    if (bits == "12") m.protocol = ir::Protocol::SIRC;
    else if (bits == "15") m.protocol = ir::Protocol::SIRC15;
    else if (bits == "20") m.protocol = ir::Protocol::SIRC20;
    else return c.fail("bad BITS '" + bits + "' (12, 15 or 20)");
    const ir::FieldLimits lim = ir::limits(m.protocol);
    if (!parse_field(c, a[4], "address", lim.max_address, &m.address) ||
        !parse_field(c, a[5], "command", lim.max_command, &m.command))
      return false;
    next = 6;
  } else {
    return c.usage_error({"remote"});
  }
  // A key press of a real remote: SIRC frames three times (as ircode
  // encode sends them).
  m.repeats = ir::default_repeats(m.protocol);
  if (a.size() == next + 2 && a[next] == "repeats") {
    std::uint32_t n;
    if (!parse_field(c, a[next + 1], "repeats", ir::MAX_REPEATS, &n)) return false;
    m.repeats = n;
    next += 2;
  }
  if (a.size() != next) return c.usage_error({"remote"});
  auto r = ir::encode(m);
  if (!r) return c.fail(r.error().text());
  *code = std::move(r).value();
  *what = ir::to_string(m);
  return true;
}

bool remote_cmd(Console& c, const Console::Args& a) {
  ir::Code code;
  std::string what;
  if (!remote_code(c, a, &code, &what)) return false;
  world::IrRemote& remote = c.board().ir_remote();
  if (code.us.empty() || code.us.size() > world::IrRemote::DURATIONS_MAX)
    return c.fail(what + ": no durations to play");
  const twin::ns_t start = remote.busy_until();
  if (!remote.play(code)) {
    if (remote.queued() >= world::IrRemote::CODES_MAX)
      return c.fail("the remote has " + std::to_string(world::IrRemote::CODES_MAX) + " codes waiting already");
    return c.fail(what + ": a duration is 0 or longer than " + std::to_string(world::IrRemote::DURATION_US_MAX) +
                  " us");
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, ": %zu durations, %.1f ms, from ", code.us.size(), double(code.total_us()) / 1000.0);
  c.out() << "ir remote: " << what << buf << twin::format_timestamp(start) << "\n";
  return true;
}

long long us_of(twin::ns_t ns) { return (ns + 500) / 1000; }

// One port's report; `quiet` leaves out a port that saw nothing. True when
// something was printed.
bool print_port(Console& c, world::IrObserver& o, bool quiet) {
  const world::IrObserver::Report r = o.take();
  const std::string port = "port " + std::to_string(o.port());
  if (r.segments.empty() && r.codes.empty() && !o.in_progress()) {
    if (!quiet) c.out() << "ir seen: " << port << ": nothing\n";
    return !quiet;
  }
  std::size_t next_code = 0;
  for (const auto& s : r.segments) {
    // A code's decode comes before its first burst.
    while (next_code < r.codes.size() && r.codes[next_code].start <= s.start) {
      const auto& code = r.codes[next_code++];
      if (code.message)
        c.out() << twin::format_timestamp(code.start) << " " << port << " " << ir::to_string(*code.message) << "\n";
    }
    char buf[96];
    if (s.burst && s.cycles >= 2)
      std::snprintf(buf, sizeof buf, " burst %lld us %.0f Hz %.0f %%", us_of(s.length), s.carrier_hz, s.duty * 100);
    else if (s.burst) std::snprintf(buf, sizeof buf, " burst %lld us steady", us_of(s.length));
    else std::snprintf(buf, sizeof buf, " pause %lld us", us_of(s.length));
    c.out() << twin::format_timestamp(s.start) << " " << port << buf << "\n";
  }
  for (; next_code < r.codes.size(); ++next_code) {
    const auto& code = r.codes[next_code];
    if (code.message)
      c.out() << twin::format_timestamp(code.start) << " " << port << " " << ir::to_string(*code.message) << "\n";
  }
  if (o.dropped()) c.out() << "ir seen: " << port << ": " << o.dropped() << " bursts, pauses or codes not kept\n";
  // A code still being sent, or sent without its closing silence yet: what
  // it decodes to so far (it is listed as a code once it has ended).
  if (const auto now = o.in_progress()) {
    c.out() << twin::format_timestamp(now->start) << " " << port << " "
            << (now->message ? ir::to_string(*now->message) : std::to_string(now->code.us.size()) + " durations")
            << " so far (in progress: a code ends after " << world::IrObserver::CODE_GAP_NS / twin::NS_PER_MS
            << " ms of silence)\n";
  }
  return true;
}

bool seen_cmd(Console& c, const Console::Args& a) {
  world::IrObservers& obs = c.board().ir_observers();
  if (a.size() == 3) {
    auto v = Console::parse_int(a[2]);
    if (!v || *v < 1 || *v > static_cast<long long>(world::IrObservers::PORTS))
      return c.fail("bad port '" + a[2] + "' (1 to 8)");
    print_port(c, obs.port(static_cast<unsigned>(*v)), false);
    return true;
  }
  if (a.size() != 2) return c.usage_error({"seen"});
  // Only the ports that saw something; "nothing" when none did.
  bool any = false;
  for (unsigned p = 1; p <= world::IrObservers::PORTS; ++p) any |= print_port(c, obs.port(p), true);
  if (!any) c.out() << "ir seen: nothing\n";
  return true;
}

bool ir_cmd(Console& c, const Console::Args& a) {
  if (a.size() >= 2 && a[1] == "remote") return remote_cmd(c, a);
  if (a.size() >= 2 && a[1] == "seen") return seen_cmd(c, a);
  return c.usage_error();
}

class IrCommands final : public CommandGroup {
 public:
  std::vector<Command> commands() override {
    return {{"ir",
             "ir remote ... | ir seen [PORT]\n"
             "ir remote raw US US ...             the remote sends marks and spaces (microseconds, a mark first)\n"
             "ir remote nec ADDR CMD [repeats N]  an NEC frame (address and command 0-255), then N repeat codes\n"
             "ir remote rc5 ADDR CMD              an RC5 frame (address 0-31, command 0-63; 64-127 as RC5X)\n"
             "ir remote sirc BITS ADDR CMD [repeats N]\n"
             "                                    a Sony SIRC frame of 12, 15 or 20 bits, sent 1 + N times (default\n"
             "                                    N 2: three frames, as a Sony remote's key press and ircode encode)\n"
             "ir remote file FILE [NAME]          a code file: .bin byte stream, irda.db text, counts, us, mode2,\n"
             "                                    Pronto or Flipper (.ir: the signal NAME, else the first)\n"
             "ir seen [PORT]                      what the output ports sent since the last 'ir seen': one line per\n"
             "                                    burst and pause (us, carrier Hz, duty) and the decoded codes",
             "the IR remote and the output ports' instruments (help ir)",
             ir_cmd,
             true,
             {}}};
  }
};

}  // namespace

std::unique_ptr<CommandGroup> ir_commands() { return std::make_unique<IrCommands>(); }

}  // namespace board
