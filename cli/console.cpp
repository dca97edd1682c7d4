// The tavrel-sim console language. Parsing is defensive throughout: every
// number is range-checked, every buffer is bounded, and a bad line gives one
// "error: ..." line instead of touching the board.
#include "cli/console.h"
#include "cli/net_commands.h"

#include "board/devices.h"

#include <kernel/core.h>
#include <linux/fs.h>
#include <linux/platform_device.h>
#include <util/hex.h>
#include <world/vcd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sstream>

namespace board {

namespace {
constexpr std::size_t IO_BYTES_MAX = 1 << 20;     // read/write/ioctl buffer bound
constexpr std::size_t LINE_MAX_CHARS = 1 << 16;   // longest accepted input line
constexpr std::size_t WORDS_MAX = 4096;           // words in one command
constexpr twin::ns_t SLEEP_MAX_NS = twin::sec(24 * 3600);
constexpr long long FAIL_NTH_MAX = 1'000'000;

// "60.000000": a span of virtual time in seconds.
std::string seconds_text(twin::ns_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(ns / twin::NS_PER_S),
                static_cast<long long>(ns % twin::NS_PER_S / 1000));
  return buf;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// ---------------------------------------------------------------- parsing

std::vector<std::string> Console::split_commands(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      cur += c;
      if (c == '\\' && i + 1 < line.size()) cur += line[++i];
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') { quoted = true; cur += c; continue; }
    if (c == '#') break;  // comment to the end of the line
    if (c == ';') { out.push_back(cur); cur.clear(); continue; }
    cur += c;
  }
  out.push_back(cur);
  // Drop blank pieces.
  std::vector<std::string> cmds;
  for (auto& s : out)
    if (s.find_first_not_of(" \t\r\n") != std::string::npos) cmds.push_back(s);
  return cmds;
}

bool Console::tokenize(const std::string& text, Args* out, std::string* err, std::vector<bool>* quoted_out) {
  out->clear();
  std::vector<bool> quoted;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    if (i >= n) break;
    std::string word;
    bool was_quoted = false;
    while (i < n && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
      if (text[i] != '"') { word += text[i++]; continue; }
      was_quoted = true;
      ++i;
      bool closed = false;
      while (i < n) {
        char c = text[i++];
        if (c == '"') { closed = true; break; }
        if (c != '\\') { word += c; continue; }
        if (i >= n) break;
        c = text[i++];
        switch (c) {
          case 'n': word += '\n'; break;
          case 't': word += '\t'; break;
          case 'r': word += '\r'; break;
          case '0': word += '\0'; break;
          case '\\': word += '\\'; break;
          case '"': word += '"'; break;
          case 'x': {
            const int hi = i < n ? hex_digit(text[i]) : -1;
            const int lo = i + 1 < n ? hex_digit(text[i + 1]) : -1;
            if (hi < 0 || lo < 0) { *err = "bad \\x escape (two hex digits needed)"; return false; }
            word += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
          }
          default:
            *err = std::string("unknown escape \\") + c;
            return false;
        }
      }
      if (!closed) { *err = "unterminated quote"; return false; }
    }
    if (out->size() >= WORDS_MAX) { *err = "too many words"; return false; }
    out->push_back(word);
    quoted.push_back(was_quoted);
  }
  if (quoted_out) *quoted_out = std::move(quoted);
  return true;
}

std::optional<long long> Console::parse_int(const std::string& s) {
  if (s.empty() || s.size() > 24) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') { neg = s[0] == '-'; i = 1; }
  int base = 10;
  if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) { base = 16; i += 2; }
  if (i >= s.size()) return std::nullopt;
  unsigned long long v = 0;
  for (; i < s.size(); ++i) {
    const int d = hex_digit(s[i]);
    if (d < 0 || d >= base) return std::nullopt;
    if (v > (0xFFFFFFFFFFFFFFFFull - unsigned(d)) / unsigned(base)) return std::nullopt;
    v = v * unsigned(base) + unsigned(d);
  }
  if (v > 0x7FFFFFFFFFFFFFFFull) return std::nullopt;
  const long long r = static_cast<long long>(v);
  return neg ? -r : r;
}

std::optional<std::vector<std::uint8_t>> Console::parse_data(const Args& words, std::string* err) {
  std::vector<std::uint8_t> out;
  if (words.empty()) { *err = "no data"; return std::nullopt; }
  // The caller tells quoted text apart: see quoted_data().
  for (const auto& w : words) {
    std::string h = w;
    if (h.size() > 2 && h[0] == '0' && (h[1] == 'x' || h[1] == 'X')) h = h.substr(2);
    if (h.size() != 2 || hex_digit(h[0]) < 0 || hex_digit(h[1]) < 0) {
      *err = "bad byte '" + w + "' (hex bytes like 31 or 0x31, or \"text\" in quotes)";
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(hex_digit(h[0]) * 16 + hex_digit(h[1])));
  }
  return out;
}

std::string Console::errno_name(long err) {
  if (err < 0) err = -err;
  static const std::map<long, const char*> names = {
      {EPERM, "EPERM"},   {ENOENT, "ENOENT"}, {EINTR, "EINTR"},   {EIO, "EIO"},
      {ENXIO, "ENXIO"},   {E2BIG, "E2BIG"},   {EBADF, "EBADF"},   {EAGAIN, "EAGAIN"},
      {ENOMEM, "ENOMEM"}, {EACCES, "EACCES"}, {EFAULT, "EFAULT"}, {EBUSY, "EBUSY"},
      {EEXIST, "EEXIST"}, {ENODEV, "ENODEV"}, {ENOTDIR, "ENOTDIR"}, {EINVAL, "EINVAL"},
      {EMFILE, "EMFILE"}, {ENOTTY, "ENOTTY"}, {ENOSPC, "ENOSPC"}, {ESPIPE, "ESPIPE"},
      {ERANGE, "ERANGE"}, {ENOSYS, "ENOSYS"}, {ETIMEDOUT, "ETIMEDOUT"},
      {512, "ERESTARTSYS"}, {513, "ERESTARTNOINTR"}, {515, "ENOIOCTLCMD"}};
  auto it = names.find(err);
  return it != names.end() ? it->second : "E" + std::to_string(err);
}

std::string Console::format_bytes(const std::vector<std::uint8_t>& data) {
  std::string hex, text;
  char buf[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    if (i) hex += ' ';
    hex += buf;
    const unsigned char c = data[i];
    if (c == '\n') text += "\\n";
    else if (c == '\r') text += "\\r";
    else if (c == '\t') text += "\\t";
    else if (c == '"' || c == '\\') { text += '\\'; text += char(c); }
    else if (c >= 0x20 && c < 0x7F) text += char(c);
    else { std::snprintf(buf, sizeof buf, "%02x", c); text += "\\x"; text += buf; }
  }
  return hex + "  \"" + text + "\"";
}

// ---------------------------------------------------------------- running

Console::Console(Board& b, std::ostream& out, Settings s) : b_(&b), out_(out), settings_(s) {
  b_->kernel().log().on_line = [this](const twin::LogLine& l) {
    pending_log_.push_back(twin::format_timestamp(l.t) + " " + l.text);
  };
  add_builtin_commands();
  add_world_commands();
  add_ir_commands();
  add_net_commands(*this);
}

Console::~Console() {
  if (b_) b_->kernel().log().on_line = nullptr;
}

void Console::leave_board() {
  if (!b_) return;
  flush_log();
  for (auto& hook : leave_hooks_) hook(*this);
  if (b_->waves().recording()) {
    // The recording belongs to the board that goes.
    std::string err;
    if (b_->waves().stop(&err))
      out_ << "wave: " << b_->waves().path() << " closed at the restart, " << b_->waves().bytes_written() << " bytes\n";
    else
      out_ << "wave: " << err << "\n";
    for (const auto& n : b_->waves().take_notices()) out_ << n << "\n";
  }
  twin::Kernel& old = b_->kernel();
  earlier_reports_ += old.bug_count() + old.oops_count() + (old.panicked() ? 1 : 0);
  old.log().on_line = nullptr;
  pending_call_.reset();
  pending_what_.clear();
  halt_reported_ = false;
  b_ = nullptr;
}

void Console::set_board(Board& b) {
  if (b_) leave_board();
  b_ = &b;
  expect_cursors_.clear();
  b_->kernel().log().on_line = [this](const twin::LogLine& l) {
    pending_log_.push_back(twin::format_timestamp(l.t) + " " + l.text);
  };
}

void Console::add_command(const std::string& name, const std::string& usage, const std::string& help,
                          Handler h, bool runs_board) {
  commands_[name] = Command{usage, help, std::move(h), runs_board};
}

bool Console::failed() const {
  if (!b_) return failed_ || earlier_reports_ > 0;
  twin::Kernel& k = b_->kernel();
  return failed_ || earlier_reports_ > 0 || k.bug_count() > 0 || k.oops_count() > 0 || k.panicked();
}

unsigned Console::kernel_reports() const {
  if (!b_) return earlier_reports_;
  twin::Kernel& k = b_->kernel();
  return earlier_reports_ + k.bug_count() + k.oops_count() + (k.panicked() ? 1 : 0);
}

bool Console::fail(const std::string& text) {
  const std::string line = (current_.empty() ? "" : current_ + ": ") + text;
  if (record_) record_->errors.push_back(line);
  else out_ << "error: " << line << "\n";
  return false;
}

void Console::flush_log() {
  if (record_) record_->log.insert(record_->log.end(), pending_log_.begin(), pending_log_.end());
  else if (settings_.show_log)
    for (const auto& l : pending_log_) out_ << l << "\n";
  pending_log_.clear();
  if (!b_) return;
  for (const auto& n : b_->waves().take_notices()) out_ << n << "\n";
  for (auto& source : notice_sources_)
    for (const auto& n : source(*this)) out_ << n << "\n";
  twin::Kernel& k = b_->kernel();
  if (k.panicked() && !halt_reported_) {
    halt_reported_ = true;
    out_ << "board halted: kernel panic: " << k.panic_message() << "\n";
  }
}

bool Console::run_line(const std::string& line) {
  if (line.size() > LINE_MAX_CHARS) {
    current_.clear();
    failed_ = true;
    return fail("line too long (" + std::to_string(line.size()) + " characters)");
  }
  bool ok = true;
  for (const auto& cmd : split_commands(line)) {
    current_.clear();
    CommandRecord rec;
    CommandRecord* const outer = record_;  // a command run from inside one (a restart's boot)
    if (on_command) {
      flush_log();  // what came before the command is not its own
      rec.command = cmd.substr(cmd.find_first_not_of(" \t"));
      rec.command.erase(rec.command.find_last_not_of(" \t\r\n") + 1);
      rec.start_ns = b_->now();
      record_ = &rec;
    } else if (settings_.echo) {
      const auto first = cmd.find_first_not_of(" \t");
      const auto last = cmd.find_last_not_of(" \t\r\n");
      out_ << "> " << cmd.substr(first, last - first + 1) << "\n";
    }
    std::string err;
    Args args;
    std::string text = cmd;
    // A leading '!' expects the command to fail.
    bool expect_failure = false;
    const auto first = text.find_first_not_of(" \t");
    if (first != std::string::npos && text[first] == '!') {
      expect_failure = true;
      text = text.substr(first + 1);
    }
    bool r;
    if (!tokenize(text, &args, &err, &quoted_)) {
      r = fail(err);
    } else if (args.empty()) {
      r = expect_failure ? fail("'!' needs a command") : true;
      expect_failure = false;
    } else {
      r = dispatch(args);
    }
    if (host_) host_->after_command();
    flush_log();
    if (expect_failure) {
      if (r) {
        current_ = args.empty() ? "" : args[0];
        fail("expected a failure, but the command succeeded");
      }
      r = !r;
    }
    if (!r) { ok = false; failed_ = true; }
    if (record_ == &rec) {
      rec.ok = r;
      rec.end_ns = b_->now();
      record_ = outer;
      on_command(rec);
    }
    if (quit_ || (host_ && host_->interrupted())) break;
  }
  return ok;
}

bool Console::run_script(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  bool ok = true;
  while (!quit_ && std::getline(in, line)) ok = run_line(line) && ok;
  return ok;
}

bool Console::dispatch(const Args& args) {
  current_ = args[0];
  auto it = commands_.find(args[0]);
  if (it == commands_.end()) {
    current_.clear();
    return fail("unknown command '" + args[0] + "' (try help)");
  }
  if (it->second.runs_board && b_->kernel().panicked())
    return fail("the board is halted (kernel panic)");
  if (it->second.runs_board) report_pending();
  return it->second.fn(*this, args);
}

// A console call left pending by an earlier command: its result is shown
// once it returns; until then the console process cannot make another call.
// Commands that do not use the console process run while it is pending;
// console_call refuses new calls until it has returned.
void Console::report_pending() {
  if (!pending_call_ || !pending_call_->done()) return;
  out_ << pending_what_ << " (earlier call) returned " << pending_call_->result() << "\n";
  pending_call_.reset();
}

// ---------------------------------------------------------------- expect

bool Console::wait_for(const std::function<bool()>& found, twin::ns_t timeout_ns) {
  twin::Kernel& k = b_->kernel();
  const twin::ns_t deadline = k.now() + timeout_ns;
  auto until = [&] { return found() || k.panicked(); };
  if (host_) host_->run_until(until, timeout_ns);
  else b_->run_until(until, timeout_ns);
  if (found()) return true;
  // Not there, and nothing left to happen before the deadline (or the wait
  // was stopped: ^C, a restart to carry out, a panic). A wait that was not
  // stopped takes its whole time, as it would on the board; only the clock
  // moves.
  const bool stopped = k.panicked() || (host_ && (host_->interrupted() || host_->restart_pending()));
  if (!stopped && k.now() < deadline) {
    if (host_) host_->run_for(deadline - k.now());
    else b_->run_for(deadline - k.now());
  }
  return found();
}

bool Console::expect_timeout(const Args& a, std::size_t i, twin::ns_t* out) {
  *out = twin::sec(10);
  if (i >= a.size()) return true;
  if (i + 1 < a.size()) return fail("too many words (TEXT in quotes, then one TIMEOUT)");
  auto d = twin::parse_duration(a[i]);
  if (!d || *d <= 0 || *d > SLEEP_MAX_NS) return fail("bad TIMEOUT '" + a[i] + "' (like 500ms, 5s; at most 24 h)");
  *out = *d;
  return true;
}

bool Console::expect_failed(const std::string& text, twin::ns_t waited_ns, const std::string& seen) {
  const std::string how = host_ && host_->interrupted() ? "stopped by ^C after " : "timed out after ";
  return fail("no " + quote(text) + "; " + how + seconds_text(waited_ns) + " s; seen: " + quote(seen));
}

std::string Console::quote(const std::string& text, std::size_t max) {
  std::string body;
  const std::size_t from = text.size() > max ? text.size() - max : 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char buf[8];
    if (c == '\n') body += "\\n";
    else if (c == '\r') body += "\\r";
    else if (c == '\t') body += "\\t";
    else if (c == '"' || c == '\\') { body += '\\'; body += char(c); }
    else if (c >= 0x20 && c < 0x7F) body += char(c);
    else { std::snprintf(buf, sizeof buf, "\\x%02x", c); body += buf; }
  }
  return (from ? "...\"" : "\"") + body + "\"";
}

bool Console::console_call(const std::string& what, const std::function<twin::Process::Call()>& start,
                           long* result) {
  if (pending_call_ && !pending_call_->done())
    return fail("the console process is still blocked in " + pending_what_);
  twin::Kernel& k = b_->kernel();
  const twin::ns_t t0 = k.now();
  twin::Process::Call call = start();
  // run_until returns early once nothing is runnable and nothing is due.
  const auto until = [&] { return call.done() || k.panicked(); };
  if (host_) {
    host_->run_until(until, settings_.call_limit_ns);
  } else if (!k.run_until(until, settings_.call_limit_ns) && k.events().next_time() >= 0 && !k.panicked()) {
    // The kernel stops early when nothing is due before the limit; events
    // later than that may still end the call: give it the whole limit.
    k.run_until_time(t0 + settings_.call_limit_ns);
  }
  if (!call.done() && host_ && host_->restart_pending())
    return fail("the board is restarting; the call is abandoned");
  const bool idle_forever = !call.done() && k.events().next_time() < 0;
  if (!call.done() && !k.panicked()) {
    // Blocked: interrupt the sleep as a user's ^C would (or did).
    std::string why = host_ && host_->interrupted() ? "stopped by ^C after " + seconds_text(k.now() - t0) + " s"
                      : idle_forever ? "would block forever (nothing left to happen)"
                                     : "still blocked after " + seconds_text(k.now() - t0) + " s";
    b_->console().kill(SIGINT);
    // Through the host, so that the board programs are served and hold the
    // clock meanwhile.
    if (host_) host_->run_until([&] { return call.done() || k.panicked(); }, twin::sec(1));
    else call.wait(twin::sec(1));
    if (!call.done()) {
      pending_call_ = call;
      pending_what_ = what;
      return fail(why + "; SIGINT did not end the call, it stays pending");
    }
    const long r = call.result();
    if (r >= 0) {
      // The call returned what it had done before the signal (a partial
      // read): a result, not an error.
      out_ << what << ": " << why << "; interrupted with SIGINT, returned " << r << "\n";
      *result = r;
      return true;
    }
    fail(why + "; interrupted with SIGINT, returned " + std::to_string(r) + " (" + errno_name(r) + ")");
    *result = r;
    return false;
  }
  if (k.panicked()) return fail("kernel panic during the call");
  *result = call.result();
  return true;
}


bool Console::boot(const std::vector<std::string>& then) {
  // Also run from inside a command (a restart during `sleep`): keep that
  // command's state.
  const std::string saved_current = current_;
  const std::vector<bool> saved_quoted = quoted_;
  // The boot script's commands are shown as a script's are ("> insmod
  // ..."), so that what they print (a program's exit status) says where it
  // comes from in every mode.
  const bool saved_echo = settings_.echo;
  settings_.echo = true;
  // Board order of the modules; only the ones built into this twin load.
  static const char* const order[] = {"FPGA_Tavrel_uart", "FPGA_Tavrel_ir", "Tavrel_uart_convert_reset",
                                      "FPGA_Tavrel_relay", "Tavrel_Led", "dm9000_board"};
  const auto avail = kernel::available_modules();
  bool ok = true;
  for (const char* name : order) {
    if (std::find(avail.begin(), avail.end(), name) == avail.end()) continue;
    ok = run_line(std::string("insmod ") + name) && ok;
  }
  for (const auto& line : then) ok = run_line(line) && ok;
  flush_log();
  settings_.echo = saved_echo;
  current_ = saved_current;
  quoted_ = saved_quoted;
  return ok;
}

// ---------------------------------------------------------------- commands

namespace {
// Options of `open`.
bool open_flags(const Console::Args& a, std::size_t from, int* flags, std::string* err) {
  int mode = O_RDWR;
  int extra = 0;
  for (std::size_t i = from; i < a.size(); ++i) {
    if (a[i] == "ro") mode = O_RDONLY;
    else if (a[i] == "wo") mode = O_WRONLY;
    else if (a[i] == "rw") mode = O_RDWR;
    else if (a[i] == "nonblock") extra |= O_NONBLOCK;
    else { *err = "unknown open option '" + a[i] + "' (ro, wo, rw, nonblock)"; return false; }
  }
  *flags = mode | extra;
  return true;
}

std::string poll_names(short ev) {
  static const std::pair<short, const char*> names[] = {
      {POLLIN, "POLLIN"},         {POLLPRI, "POLLPRI"}, {POLLOUT, "POLLOUT"}, {POLLERR, "POLLERR"},
      {POLLHUP, "POLLHUP"},       {POLLNVAL, "POLLNVAL"}, {POLLRDNORM, "POLLRDNORM"},
      {POLLWRNORM, "POLLWRNORM"}};
  std::string s;
  for (auto& [bit, name] : names)
    if (ev & bit) s += (s.empty() ? "" : "|") + std::string(name);
  return s.empty() ? "0" : s;
}
}  // namespace

bool Console::get_fd(const Args& a, std::size_t i, int* fd) {
  if (i >= a.size()) return fail("missing FD");
  auto v = parse_int(a[i]);
  if (!v || *v < 0 || *v > 1 << 20) return fail("bad FD '" + a[i] + "'");
  *fd = static_cast<int>(*v);
  return true;
}

bool Console::syscall_result(const std::string& what, long r) {
  if (r < 0) return fail(what + " returned " + std::to_string(r) + " (" + errno_name(r) + ")");
  return true;
}

void Console::add_builtin_commands() {
  add_command("help", "help [COMMAND]", "list the commands, or show one", [](Console& c, const Args& a) {
    if (a.size() > 2) return c.fail("usage: help [COMMAND]");
    if (a.size() == 2) {
      auto it = c.commands_.find(a[1]);
      if (it == c.commands_.end()) return c.fail("unknown command '" + a[1] + "'");
      // The usage's first line, the summary (without its pointer to this
      // very help), then the usage's detail lines.
      const std::string& usage = it->second.usage;
      const auto nl = usage.find('\n');
      std::string summary = it->second.help;
      const std::string pointer = " (help " + a[1] + ")";
      if (const auto at = summary.find(pointer); at != std::string::npos) summary.erase(at, pointer.size());
      c.out() << usage.substr(0, nl) << "\n    " << summary << "\n";
      if (nl != std::string::npos) c.out() << usage.substr(nl + 1) << "\n";
      return true;
    }
    for (auto& [name, cmd] : c.commands_) {
      std::string u = cmd.usage.substr(0, cmd.usage.find('\n'));
      if (u.size() < 44) u.resize(44, ' ');
      c.out() << u << " " << cmd.help.substr(0, cmd.help.find('\n')) << "\n";
    }
    c.out() << "A command may be prefixed with '!' to expect it to fail; ';' separates commands.\n";
    return true;
  }, false);

  add_command("exit", "exit", "end the console", [](Console& c, const Args&) { c.quit_ = true; return true; }, false);
  add_command("quit", "quit", "end the console", [](Console& c, const Args&) { c.quit_ = true; return true; }, false);

  add_command("echo", "echo [TEXT]...", "print the words", [](Console& c, const Args& a) {
    for (std::size_t i = 1; i < a.size(); ++i) c.out() << (i > 1 ? " " : "") << a[i];
    c.out() << "\n";
    return true;
  }, false);

  add_command("time", "time", "print the board's virtual time", [](Console& c, const Args& a) {
    if (a.size() != 1) return c.fail("usage: time");
    c.out() << twin::format_timestamp(c.board().now()) << " " << c.board().now() << " ns\n";
    return true;
  }, false);

  add_command("sleep", "sleep DURATION", "advance virtual time (20ms, 7.3s, 150us, 3ticks)",
              [](Console& c, const Args& a) {
    if (a.size() != 2) return c.fail("usage: sleep DURATION");
    auto d = twin::parse_duration(a[1]);
    if (!d) return c.fail("bad duration '" + a[1] + "' (like 20ms, 7.3s, 150us, 3ticks)");
    if (*d > SLEEP_MAX_NS) return c.fail("duration too long (at most 24 h)");
    const twin::ns_t t0 = c.board().now();
    if (c.host()) c.host()->run_for(*d);
    else c.board().run_for(*d);
    if (c.host() && c.host()->interrupted())
      return c.fail("stopped by ^C after " + seconds_text(c.board().now() - t0) + " s");
    return true;
  });

  // ---- modules
  add_command("insmod", "insmod NAME [PARAM=VALUE]...", "load a kernel module", [](Console& c, const Args& a) {
    if (a.size() < 2) return c.fail("usage: insmod NAME [PARAM=VALUE]...");
    for (std::size_t i = 2; i < a.size(); ++i)
      if (a[i].find('=') == std::string::npos || a[i][0] == '=')
        return c.fail("bad parameter '" + a[i] + "' (PARAM=VALUE)");
    std::string err;
    const int r = c.board().insmod(a[1], {a.begin() + 2, a.end()}, &err);
    if (r) return c.fail(a[1] + ": " + (err.empty() ? "failed" : err) + " (" + std::to_string(r) + " " + errno_name(r) + ")");
    return true;
  });
  add_command("rmmod", "rmmod NAME", "unload a kernel module", [](Console& c, const Args& a) {
    if (a.size() != 2) return c.fail("usage: rmmod NAME");
    std::string err;
    const int r = c.board().rmmod(a[1], &err);
    if (r) return c.fail(a[1] + ": " + (err.empty() ? "failed" : err) + " (" + std::to_string(r) + " " + errno_name(r) + ")");
    return true;
  });
  add_command("lsmod", "lsmod", "list the loaded modules", [](Console& c, const Args& a) {
    if (a.size() != 1) return c.fail("usage: lsmod");
    char buf[128];
    c.out() << "Module                       Used by\n";
    for (const auto& m : kernel::loaded_modules()) {
      std::string holders;
      for (const auto& h : m.holders) holders += (holders.empty() ? "" : ",") + h;
      std::snprintf(buf, sizeof buf, "%-28s %d", m.name.c_str(), m.refcount);
      c.out() << buf << (holders.empty() ? "" : " " + holders) << "\n";
    }
    return true;
  }, false);

  // ---- log
  add_command("dmesg", "dmesg [-c] | dmesg expect TEXT [TIMEOUT]",
              "print the kernel log (-c: then clear it), or wait for a line with TEXT (default 10 s)",
              [](Console& c, const Args& a) {
    if (a.size() >= 2 && a[1] == "expect") {
      if (a.size() < 3 || a[2].empty()) return c.fail("usage: dmesg expect TEXT [TIMEOUT]");
      twin::ns_t timeout;
      if (!c.expect_timeout(a, 3, &timeout)) return false;
      // Lines after the last match (all of them after dmesg -c).
      std::size_t& cursor = c.expect_cursor("dmesg");
      const twin::KernelLog& log = c.board().kernel().log();
      std::size_t hit = 0;
      auto found = [&] {
        const auto& lines = log.lines();
        if (cursor > lines.size()) cursor = 0;
        for (std::size_t i = cursor; i < lines.size(); ++i)
          if (lines[i].text.find(a[2]) != std::string::npos) {
            hit = i;
            return true;
          }
        return false;
      };
      const twin::ns_t t0 = c.board().now();
      if (!c.wait_for(found, timeout)) {
        std::string seen;
        const auto& lines = log.lines();
        for (std::size_t i = std::min(cursor, lines.size()); i < lines.size(); ++i) seen += lines[i].text + "\n";
        return c.expect_failed(a[2], c.board().now() - t0, seen);
      }
      cursor = hit + 1;
      c.out() << twin::format_timestamp(log.lines()[hit].t) << " " << log.lines()[hit].text << "\n";
      return true;
    }
    if (a.size() > 2 || (a.size() == 2 && a[1] != "-c")) return c.fail("usage: dmesg [-c] | dmesg expect TEXT [TIMEOUT]");
    c.out() << c.board().kernel().log().dmesg();
    if (a.size() == 2) c.board().kernel().log().clear();
    return true;
  }, false);  // inspection after a panic too (dmesg expect then finds what is there)

  // ---- nodes and devices
  add_command("ls", "ls [-l] /dev", "list the device nodes (-l: with device numbers)", [](Console& c, const Args& a) {
    bool longf = false;
    std::size_t i = 1;
    if (i < a.size() && a[i] == "-l") { longf = true; ++i; }
    if (i + 1 != a.size() || (a[i] != "/dev" && a[i] != "/dev/"))
      return c.fail("usage: ls [-l] /dev (only /dev is listed here)");
    for (const auto& n : kernel::dev_nodes()) {
      if (longf) c.out() << "c " << MAJOR(n.devt) << "," << MINOR(n.devt) << " ";
      c.out() << n.path << "\n";
    }
    return true;
  }, false);

  add_command("devices", "devices", "list the platform devices, resources and drivers", [](Console& c, const Args& a) {
    if (a.size() != 1) return c.fail("usage: devices");
    for (platform_device* p : kernel::platform_devices()) {
      c.out() << device_label(p) << "  driver=" << (p->dev.driver && p->dev.driver->name ? p->dev.driver->name : "-");
      for (u32 i = 0; i < p->num_resources; ++i) {
        const resource& r = p->resource[i];
        if (r.flags & IORESOURCE_MEM)
          c.out() << " mem=" << util::hex(r.start, 8) << "," << util::hex(r.end - r.start + 1, 1);
        else if (r.flags & IORESOURCE_IRQ)
          c.out() << " irq=" << r.start;
        else
          c.out() << " res=" << util::hex(r.start, 8) << "-" << util::hex(r.end, 8);
      }
      c.out() << "\n";
    }
    return true;
  }, false);

  add_command("device", "device add NAME [id=N] [mem=START,SIZE]... [irq=N]...",
              "declare a platform device at run time", [](Console& c, const Args& a) {
    if (a.size() < 3 || a[1] != "add") return c.fail("usage: device add NAME [id=N] [mem=START,SIZE]... [irq=N]...");
    const std::string& name = a[2];
    if (name.empty() || name.size() > 64 || name.find_first_of("=,/ ") != std::string::npos)
      return c.fail("bad device name '" + name + "'");
    int id = -1;
    std::vector<std::pair<u32, u32>> mems;
    std::vector<int> irqs;
    for (std::size_t i = 3; i < a.size(); ++i) {
      const std::string& w = a[i];
      if (w.rfind("id=", 0) == 0) {
        auto v = parse_int(w.substr(3));
        if (!v || *v < -1 || *v > 9999) return c.fail("bad id '" + w + "' (-1 to 9999)");
        id = static_cast<int>(*v);
      } else if (w.rfind("mem=", 0) == 0) {
        const auto comma = w.find(',');
        if (comma == std::string::npos) return c.fail("bad '" + w + "' (mem=START,SIZE)");
        auto start = parse_int(w.substr(4, comma - 4));
        auto size = parse_int(w.substr(comma + 1));
        if (!start || !size || *start < 0 || *size <= 0 || *start > 0xFFFFFFFFll ||
            *start + *size - 1 > 0xFFFFFFFFll)
          return c.fail("bad '" + w + "' (START and SIZE > 0 within 32 bits)");
        mems.emplace_back(static_cast<u32>(*start), static_cast<u32>(*size));
      } else if (w.rfind("irq=", 0) == 0) {
        auto v = parse_int(w.substr(4));
        if (!v || *v < 0 || *v > 1023) return c.fail("bad '" + w + "' (irq=0..1023)");
        irqs.push_back(static_cast<int>(*v));
      } else {
        return c.fail("unknown device option '" + w + "'");
      }
      if (mems.size() + irqs.size() > 16) return c.fail("too many resources (at most 16)");
    }
    platform_device* p = nullptr;
    long r = 0;
    const bool ok = c.console_call("device add", [&] {
      return c.board().console().start([&]() -> long {
        p = kernel::platform_device_create(name, id, mems, irqs);
        return p ? 0 : -ENOMEM;
      });
    }, &r);
    if (!ok) return false;
    if (!p) return c.fail("could not declare the device");
    c.out() << "device " << device_label(p) << " added\n";
    return true;
  });

  auto bind_cmd = [](bool bind) {
    return [bind](Console& c, const Args& a) {
      if (a.size() != 2) return c.fail(std::string("usage: ") + (bind ? "bind" : "unbind") + " DEVICE");
      platform_device* p = find_device(a[1]);
      if (!p) return c.fail("no platform device '" + a[1] + "' (see devices)");
      long r = 0;
      if (!c.console_call(a[0], [&] {
            return c.board().console().start([p, bind]() -> long {
              return bind ? kernel::device_bind(p) : kernel::device_unbind(p);
            });
          }, &r))
        return false;
      return c.syscall_result(a[0] + " " + a[1], r);
    };
  };
  add_command("bind", "bind DEVICE", "probe a platform device with its driver", bind_cmd(true));
  add_command("unbind", "unbind DEVICE", "remove a platform device from its driver", bind_cmd(false));

  // ---- registers
  add_command("reg", "reg NAME|ADDRESS[=VALUE]", "print or write a register (by name or physical address)",
              [](Console& c, const Args& a) {
    if (a.size() != 2) return c.fail("usage: reg NAME | reg ADDRESS | reg NAME=VALUE");
    std::string target = a[1];
    std::optional<std::uint32_t> value;
    const auto eq = target.find('=');
    if (eq != std::string::npos) {
      auto v = parse_int(target.substr(eq + 1));
      if (!v || *v < 0 || *v > 0xFFFFFFFFll) return c.fail("bad value '" + target.substr(eq + 1) + "'");
      value = static_cast<std::uint32_t>(*v);
      target = target.substr(0, eq);
    }
    Board::RegInfo info;
    if (auto addr = parse_int(target)) {
      if (*addr < 0 || *addr > 0xFFFFFFFFll) return c.fail("bad address '" + target + "'");
      if (!c.board().reg_at(static_cast<std::uint32_t>(*addr), &info))
        return c.fail("no register at " + util::hex(static_cast<std::uint32_t>(*addr), 8));
    } else if (!c.board().reg_lookup(target, &info)) {
      return c.fail("unknown register '" + target + "'");
    }
    if (value) {
      if (info.width < 4 && *value >> (8 * info.width))
        return c.fail("value does not fit the " + std::to_string(8 * info.width) + "-bit register");
      c.board().phys_write(info.phys, *value, info.width);
    }
    const std::uint32_t v = c.board().phys_read(info.phys, info.width);
    c.out() << (info.name.empty() ? util::hex(info.phys, 8) : info.name) << " (" << util::hex(info.phys, 8)
            << ") = " << util::hex(v, int(info.width * 2)) << "\n";
    return true;
  });

  add_command("trace", "trace on|off|clear|show [REGISTER|ADDRESS]",
              "the register-access trace\n"
              "    time, context, register and value of each access of the kernel since `trace on`;\n"
              "    the console's own `reg` reads and writes are a debugger's and are not recorded",
              [](Console& c, const Args& a) {
    twin::Trace& t = c.board().kernel().trace();
    if (a.size() == 2 && a[1] == "on") { t.set_enabled(true); return true; }
    if (a.size() == 2 && a[1] == "off") { t.set_enabled(false); return true; }
    if (a.size() == 2 && a[1] == "clear") { t.clear(); return true; }
    if ((a.size() == 2 || a.size() == 3) && a[1] == "show") {
      std::string filter = a.size() == 3 ? a[2] : "";
      if (!filter.empty() && parse_int(filter)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(*parse_int(filter) & 0xFFFFFFFFll));
        filter = buf;
      }
      if (t.dropped) c.out() << "(" << t.dropped << " older entries dropped)\n";
      for (const auto& e : t.select(filter)) c.out() << twin::Trace::format(e) << "\n";
      return true;
    }
    return c.fail("usage: trace on|off|clear|show [REGISTER|ADDRESS]");
  }, false);

  add_command("fail", "fail SERVICE [N] | fail clear | fail", "make the Nth next call of a kernel service fail",
              [](Console& c, const Args& a) {
    twin::Faults& f = c.board().kernel().faults();
    if (a.size() == 1) {
      for (const auto& s : f.armed()) c.out() << s << "\n";
      return true;
    }
    if (a.size() == 2 && a[1] == "clear") { f.clear(); return true; }
    if (a.size() > 3) return c.fail("usage: fail SERVICE [N]");
    const auto& known = twin::Faults::services();
    // kzalloc is kmalloc's zeroing form and shares its fault counter.
    if (a[1] != "kzalloc" && std::find(known.begin(), known.end(), a[1]) == known.end()) {
      std::string list;
      for (const auto& s : known) list += (list.empty() ? "" : " ") + s;
      return c.fail("unknown service '" + a[1] + "' (" + list + ")");
    }
    long long n = 1;
    if (a.size() == 3) {
      auto v = parse_int(a[2]);
      if (!v || *v < 1 || *v > FAIL_NTH_MAX) return c.fail("bad N '" + a[2] + "' (1 to 1000000)");
      n = *v;
    }
    f.arm(a[1], static_cast<unsigned>(n));
    return true;
  }, false);

  // ---- the console process's system calls
  add_command("open", "open PATH [ro|wo|rw] [nonblock]", "open a node; prints the fd", [](Console& c, const Args& a) {
    if (a.size() < 2) return c.fail("usage: open PATH [ro|wo|rw] [nonblock]");
    int flags;
    std::string err;
    if (!open_flags(a, 2, &flags, &err)) return c.fail(err);
    if (a[1].empty() || a[1].size() > 4096) return c.fail("bad path");
    const std::string path = a[1];
    // Opening a node does not block in these drivers: a plain system call.
    const long r = c.board().console().open(path, flags);
    if (!c.syscall_result("open " + path, r)) return false;
    c.out() << "fd " << r << "\n";
    return true;
  });

  add_command("close", "close FD", "close a file", [](Console& c, const Args& a) {
    int fd;
    if (a.size() != 2) return c.fail("usage: close FD");
    if (!c.get_fd(a, 1, &fd)) return false;
    const long r = c.board().console().close(fd);
    return c.syscall_result("close", r);
  });

  add_command("read", "read FD COUNT", "read up to COUNT bytes", [](Console& c, const Args& a) {
    int fd;
    if (a.size() != 3) return c.fail("usage: read FD COUNT");
    if (!c.get_fd(a, 1, &fd)) return false;
    auto n = parse_int(a[2]);
    if (!n || *n < 0 || *n > static_cast<long long>(IO_BYTES_MAX)) return c.fail("bad COUNT '" + a[2] + "' (0 to 1048576)");
    twin::Process& p = c.board().console();
    const std::uint64_t buf = p.alloc(std::max<std::size_t>(1, static_cast<std::size_t>(*n)));
    long r = 0;
    const bool ok = c.console_call("read", [&] { return p.read_async(fd, buf, static_cast<std::size_t>(*n)); }, &r);
    if (ok && c.syscall_result("read", r)) {
      c.out() << "read " << r;
      if (r > 0) c.out() << ": " << format_bytes(p.get(buf, static_cast<std::size_t>(r)));
      c.out() << "\n";
      return true;
    }
    return false;
  });

  add_command("write", "write FD DATA", "write \"text\" or hex bytes", [](Console& c, const Args& a) {
    int fd;
    if (a.size() < 3) return c.fail("usage: write FD \"text\" | write FD HEX...");
    if (!c.get_fd(a, 1, &fd)) return false;
    std::string err;
    auto data = c.data_words(a, 2, &err);
    if (!data) return c.fail(err);
    twin::Process& p = c.board().console();
    const std::uint64_t buf = data->empty() ? p.alloc(1) : p.put(data->data(), data->size());
    long r = 0;
    if (!c.console_call("write", [&] { return p.write_async(fd, buf, data->size()); }, &r)) return false;
    if (!c.syscall_result("write", r)) return false;
    c.out() << "wrote " << r << "\n";
    return true;
  });

  add_command("ioctl", "ioctl FD CMD [INT | bytes HEX...]", "ioctl with an integer or a user buffer",
              [](Console& c, const Args& a) {
    int fd;
    if (a.size() < 3) return c.fail("usage: ioctl FD CMD [INT | bytes HEX...]");
    if (!c.get_fd(a, 1, &fd)) return false;
    static const std::map<std::string, unsigned> names = {
        {"FIONREAD", FIONREAD}, {"FIONBIO", FIONBIO}, {"FIOCLEX", FIOCLEX}, {"FIONCLEX", FIONCLEX}, {"FIOASYNC", FIOASYNC}};
    unsigned cmd;
    if (auto it = names.find(a[2]); it != names.end()) cmd = it->second;
    else if (auto v = parse_int(a[2]); v && *v >= 0 && *v <= 0xFFFFFFFFll) cmd = static_cast<unsigned>(*v);
    else return c.fail("bad CMD '" + a[2] + "' (a number or FIONREAD, FIONBIO, FIOCLEX, FIONCLEX, FIOASYNC)");
    twin::Process& p = c.board().console();
    unsigned long arg = 0;
    std::size_t nbytes = 0;
    bool fionread = false;
    if (a.size() >= 4 && a[3] == "bytes") {
      if (a.size() == 4) return c.fail("bytes needs at least one hex byte");
      std::string err;
      auto data = parse_data({a.begin() + 4, a.end()}, &err);
      if (!data) return c.fail(err);
      nbytes = data->size();
      arg = static_cast<unsigned long>(p.put(data->data(), data->size()));
    } else if (a.size() == 3 && cmd == FIONREAD) {
      // FIONREAD stores an int at its argument: give it one and show it.
      const std::uint8_t zero[4] = {0, 0, 0, 0};
      arg = static_cast<unsigned long>(p.put(zero, sizeof zero));
      fionread = true;
    } else if (a.size() == 4) {
      auto v = parse_int(a[3]);
      if (!v || *v < -0x80000000ll || *v > 0xFFFFFFFFll) return c.fail("bad argument '" + a[3] + "'");
      arg = static_cast<unsigned long>(static_cast<std::uint32_t>(*v));
    } else if (a.size() > 4) {
      return c.fail("usage: ioctl FD CMD [INT | bytes HEX...]");
    }
    long r = 0;
    if (!c.console_call("ioctl", [&] { return p.ioctl_async(fd, cmd, arg); }, &r)) return false;
    const bool ok = c.syscall_result("ioctl", r);
    if (ok) c.out() << "ioctl " << r << "\n";
    if (nbytes) c.out() << "bytes: " << format_bytes(p.get(arg, nbytes)) << "\n";
    if (ok && fionread) {
      const auto v = p.get(arg, 4);
      c.out() << "FIONREAD " << (std::uint32_t(v[0]) | std::uint32_t(v[1]) << 8 | std::uint32_t(v[2]) << 16 | std::uint32_t(v[3]) << 24)
              << "\n";
    }
    return ok;
  });

  add_command("poll", "poll FD [TIMEOUT]", "poll for input/output (TIMEOUT in ms or a duration; -1 waits)",
              [](Console& c, const Args& a) {
    int fd;
    if (a.size() != 2 && a.size() != 3) return c.fail("usage: poll FD [TIMEOUT]");
    if (!c.get_fd(a, 1, &fd)) return false;
    long long timeout_ms = 0;
    if (a.size() == 3) {
      if (a[2] == "-1") timeout_ms = -1;
      else if (auto d = twin::parse_duration(a[2]); d && *d <= SLEEP_MAX_NS) timeout_ms = (*d + twin::NS_PER_MS - 1) / twin::NS_PER_MS;
      else return c.fail("bad TIMEOUT '" + a[2] + "' (ms, a duration, or -1)");
    }
    twin::Process& p = c.board().console();
    auto fds = std::make_shared<std::vector<twin::PollFd>>();
    fds->push_back(twin::PollFd{fd, static_cast<short>(POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM), 0});
    long r = 0;
    if (!c.console_call("poll", [&] { return p.poll_async(fds, static_cast<int>(timeout_ms)); }, &r)) return false;
    if (!c.syscall_result("poll", r)) return false;
    c.out() << "poll " << r << " " << poll_names((*fds)[0].revents) << "\n";
    return true;
  });
}

// ---------------------------------------------------------------- completion

std::vector<std::string> Console::command_names() const {
  std::vector<std::string> out;
  for (const auto& [name, cmd] : commands_) out.push_back(name);
  return out;
}

std::vector<std::string> Console::completions(const std::string& before_cursor) {
  // The command being typed: after the last ';' outside quotes, without a
  // leading '!'.
  const auto cmds = split_commands(before_cursor + "x");  // "x": keep a trailing empty word
  std::string cmd = cmds.empty() ? std::string() : cmds.back();
  cmd.pop_back();
  const auto first = cmd.find_first_not_of(" \t");
  if (first != std::string::npos && cmd[first] == '!') cmd.erase(0, first + 1);
  std::vector<std::string> words;
  std::string cur;
  for (char ch : cmd) {
    if (ch == ' ' || ch == '\t') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  const std::string partial = cur;  // the word under the cursor
  std::vector<std::string> cands;
  auto add = [&](const std::string& w) { cands.push_back(w); };
  if (words.empty()) {
    for (const auto& n : command_names()) add(n);
  } else if (partial.rfind('/', 0) == 0) {
    add("/dev");
    for (const auto& n : kernel::dev_nodes()) add(n.path);
  } else {
    const std::string& name = words[0];
    if (name == "reg") {
      for (const auto& r : b_->reg_names()) add(r);
    } else if (name == "bind" || name == "unbind") {
      for (platform_device* p : kernel::platform_devices()) add(device_label(p));
    } else if (name == "insmod") {
      for (const auto& m : kernel::available_modules()) add(m);
    } else if (name == "rmmod") {
      for (const auto& m : kernel::loaded_modules()) add(m.name);
    } else if (name == "fail" && words.size() == 1) {
      for (const auto& f : twin::Faults::services()) add(f);
      add("clear");
    } else if (name == "help") {
      for (const auto& n : command_names()) add(n);
    } else if (name == "kill") {
      for (const char* sig : {"HUP", "INT", "QUIT", "KILL", "USR1", "USR2", "PIPE", "ALRM", "TERM", "CHLD", "CONT",
                              "STOP", "TSTP"})
        add(std::string("SIG") + sig);
    } else if (name == "wave" && words.size() >= 2 && ((words[1] == "on" && words.size() >= 3) || words[1] == "decode")) {
      for (const auto& sig : b_->waves().signals()) add(sig.name);
      for (const char* group : {"gpio", "relay", "serial", "irq"}) add(group);
    }
    // The literal words of the command's usage: its sub-commands and
    // options ("send", "peer", "nonblock", "-c"), not its placeholders.
    if (auto it = commands_.find(name); it != commands_.end()) {
      // Each usage line's syntax, without the description after two blanks.
      std::string u, line;
      std::istringstream lines(it->second.usage);
      while (std::getline(lines, line)) u += line.substr(0, line.find("  ")) + "\n";
      std::string w;
      for (std::size_t i = 0; i <= u.size(); ++i) {
        const char ch = i < u.size() ? u[i] : ' ';
        if (ch == ' ' || ch == '\n' || ch == '|' || ch == '[' || ch == ']' || ch == '\t') {
          const bool literal = !w.empty() && w != name && w != "..." &&
                               std::none_of(w.begin(), w.end(), [](char x) { return std::isupper(static_cast<unsigned char>(x)); }) &&
                               (std::isalpha(static_cast<unsigned char>(w[0])) || w[0] == '-');
          if (literal && w.find_first_of("=,.\"(){}") == std::string::npos) add(w);
          w.clear();
        } else {
          w += ch;
        }
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& c : cands)
    if (c.compare(0, partial.size(), partial) == 0 && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  std::sort(out.begin(), out.end());
  return out;
}

// Quoted DATA is text; other words are hex bytes.
std::optional<std::vector<std::uint8_t>> Console::data_words(const Args& a, std::size_t from, std::string* err) {
  if (from >= a.size()) { *err = "no data"; return std::nullopt; }
  if (from + 1 == a.size() && from < quoted_.size() && quoted_[from])
    return std::vector<std::uint8_t>(a[from].begin(), a[from].end());
  for (std::size_t i = from; i < a.size(); ++i)
    if (i < quoted_.size() && quoted_[i]) { *err = "text must be one quoted word"; return std::nullopt; }
  return parse_data({a.begin() + from, a.end()}, err);
}

// "FPGA_Tavrel_uart.3" (name.id), the bus id, or the name of a device
// without an id.
std::string Console::device_label(const platform_device* p) {
  std::string s = p->name ? p->name : "?";
  if (p->id != -1) s += "." + std::to_string(p->id);
  return s;
}

platform_device* Console::find_device(const std::string& label) {
  for (platform_device* p : kernel::platform_devices())
    if (device_label(p) == label) return p;
  for (platform_device* p : kernel::platform_devices())
    if (label == dev_name(&p->dev)) return p;
  return nullptr;
}

}  // namespace board
