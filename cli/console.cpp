// The tavrel-sim console language. Parsing is defensive throughout: every
// number is range-checked, every buffer is bounded, and a bad line gives one
// "error: ..." line instead of touching the board.
#include "cli/console.h"
#include "cli/command_groups.h"

#include "board/devices.h"

#include <kernel/core.h>
#include <linux/fs.h>
#include <linux/platform_device.h>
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
constexpr std::size_t LINE_MAX_CHARS = 1 << 16;  // longest accepted input line
constexpr std::size_t WORDS_MAX = 4096;          // words in one command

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
  char quote = 0;  // the quote we are inside, or 0
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      cur += c;
      if (quote == '"' && c == '\\' && i + 1 < line.size()) cur += line[++i];
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      cur += c;
      continue;
    }
    if (c == '#') break;  // comment to the end of the line
    if (c == ';') {
      out.push_back(cur);
      cur.clear();
      continue;
    }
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
      if (text[i] == '\'') {
        // As a shell's: everything up to the next ' as it is, no escapes.
        const std::size_t close = text.find('\'', i + 1);
        if (close == std::string::npos) {
          *err = "unterminated quote";
          return false;
        }
        word.append(text, i + 1, close - i - 1);
        was_quoted = true;
        i = close + 1;
        continue;
      }
      if (text[i] != '"') {
        word += text[i++];
        continue;
      }
      was_quoted = true;
      ++i;
      bool closed = false;
      while (i < n) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          word += c;
          continue;
        }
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
            if (hi < 0 || lo < 0) {
              *err = "bad \\x escape (two hex digits needed)";
              return false;
            }
            word += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
          }
          default: *err = std::string("unknown escape \\") + c; return false;
        }
      }
      if (!closed) {
        *err = "unterminated quote";
        return false;
      }
    }
    if (out->size() >= WORDS_MAX) {
      *err = "too many words";
      return false;
    }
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
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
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
  if (words.empty()) {
    *err = "no data";
    return std::nullopt;
  }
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
      {EPERM, "EPERM"},    {ENOENT, "ENOENT"}, {EINTR, "EINTR"},         {EIO, "EIO"},         {ENXIO, "ENXIO"},
      {E2BIG, "E2BIG"},    {EBADF, "EBADF"},   {EAGAIN, "EAGAIN"},       {ENOMEM, "ENOMEM"},   {EACCES, "EACCES"},
      {EFAULT, "EFAULT"},  {EBUSY, "EBUSY"},   {EEXIST, "EEXIST"},       {ENODEV, "ENODEV"},   {ENOTDIR, "ENOTDIR"},
      {EINVAL, "EINVAL"},  {EMFILE, "EMFILE"}, {ENOTTY, "ENOTTY"},       {ENOSPC, "ENOSPC"},   {ESPIPE, "ESPIPE"},
      {ERANGE, "ERANGE"},  {ENOSYS, "ENOSYS"}, {ETIMEDOUT, "ETIMEDOUT"}, {512, "ERESTARTSYS"}, {513, "ERESTARTNOINTR"},
      {515, "ENOIOCTLCMD"}};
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
    else if (c == '"' || c == '\\') {
      text += '\\';
      text += char(c);
    } else if (c >= 0x20 && c < 0x7F) text += char(c);
    else {
      std::snprintf(buf, sizeof buf, "%02x", c);
      text += "\\x";
      text += buf;
    }
  }
  return hex + "  \"" + text + "\"";
}

// ---------------------------------------------------------------- running

Console::Console(Board& b, std::ostream& out, Settings s) : b_(&b), out_(out), settings_(s) {
  b_->kernel().log().on_line = [this](const twin::LogLine& l) {
    pending_log_.push_back(twin::format_timestamp(l.t) + " " + l.text);
  };
  add_group(console_commands());
  add_group(kernel_commands());
  add_group(syscall_commands());
  add_group(world_commands());
  add_group(ir_commands());
  add_group(net_commands());
}

Console::~Console() {
  if (b_) b_->kernel().log().on_line = nullptr;
}

void Console::leave_board() {
  if (!b_) return;
  flush_log();
  for (auto g = groups_.rbegin(); g != groups_.rend(); ++g) (*g)->leave_board(*this);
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
  user_buffers_.clear();  // they were the old board's console process's
  for (auto& g : groups_) g->new_board(*this);
  b_->kernel().log().on_line = [this](const twin::LogLine& l) {
    pending_log_.push_back(twin::format_timestamp(l.t) + " " + l.text);
  };
}

void Console::add_group(std::unique_ptr<CommandGroup> g) {
  for (Command& cmd : g->commands()) add(std::move(cmd));
  groups_.push_back(std::move(g));
}

void Console::add_command(const std::string& name, const std::string& usage, const std::string& summary, Handler h,
                          bool runs_board) {
  add(Command{name, usage, summary, std::move(h), runs_board, {}});
}

void Console::add(Command cmd) {
  const std::string name = cmd.name;
  commands_[name] = std::move(cmd);
}

const Command* Console::find_command(const std::string& name) const {
  auto it = commands_.find(name);
  return it != commands_.end() ? &it->second : nullptr;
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
  if (record_) {
    record_->errors.push_back(line);
  } else if (settings_.errors) {
    out_.flush();
    *settings_.errors << "error: " << line << std::endl;
  } else {
    out_ << "error: " << line << "\n";
  }
  return false;
}

namespace {
// The forms of a usage: the syntax of each detail line (before the two
// blanks that start its description; a line that starts with a blank
// continues a description), or the alternatives of a one-line usage
// ("dmesg [-c] | dmesg expect TEXT [TIMEOUT]"; a '|' inside brackets
// belongs to its form).
std::vector<std::string> usage_forms(const std::string& usage) {
  std::vector<std::string> forms;
  const auto nl = usage.find('\n');
  if (nl == std::string::npos) {
    int depth = 0;
    std::string form;
    for (std::size_t i = 0; i < usage.size(); ++i) {
      const char ch = usage[i];
      if (ch == '[') ++depth;
      else if (ch == ']') --depth;
      if (depth == 0 && usage.compare(i, 3, " | ") == 0) {
        forms.push_back(form);
        form.clear();
        i += 2;
        continue;
      }
      form += ch;
    }
    forms.push_back(form);
    return forms;
  }
  std::istringstream lines(usage.substr(nl + 1));
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty() && line[0] != ' ') forms.push_back(line.substr(0, line.find("  ")));
  return forms;
}

// The words of a form that choose it: after the command name, its literal
// words (sub-commands), not its placeholders (upper case) and not what
// follows an optional part.
std::vector<std::string> form_words(const std::string& form) {
  std::istringstream in(form);
  std::vector<std::string> out;
  std::string w;
  in >> w;  // the command name
  while (in >> w) {
    if (w[0] == '[') break;
    if (w == "|" || std::any_of(w.begin(), w.end(), [](char x) { return std::isupper(static_cast<unsigned char>(x)); }))
      continue;
    out.push_back(w);
  }
  return out;
}
}  // namespace

bool Console::usage_error(const std::vector<std::string>& form) {
  const Command* cmd = find_command(current_);
  if (!cmd) return fail("usage error");
  const std::string& usage = cmd->usage;
  const auto nl = usage.find('\n');
  std::string text;
  if (!form.empty()) {
    for (const auto& f : usage_forms(usage)) {
      const auto words = form_words(f);
      if (words.size() >= form.size() && std::equal(form.begin(), form.end(), words.begin()))
        text += (text.empty() ? "" : " | ") + f;
    }
  }
  // The whole command: the usage's first line, and where the forms are
  // told one by one.
  if (text.empty()) text = usage.substr(0, nl) + (nl == std::string::npos ? "" : " (help " + cmd->name + ")");
  return fail("usage: " + text);
}

void Console::flush_log() {
  if (record_) record_->log.insert(record_->log.end(), pending_log_.begin(), pending_log_.end());
  else if (settings_.show_log)
    for (const auto& l : pending_log_) out_ << l << "\n";
  pending_log_.clear();
  if (!b_) return;
  for (auto& g : groups_)
    for (const auto& n : g->notices(*this)) out_ << n << "\n";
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
    if (!on_command || record_) return fail("line too long (" + std::to_string(line.size()) + " characters)");
    // A recorded run answers the line with a record of its own.
    CommandRecord rec;
    rec.command = line.substr(0, 80) + "...";
    rec.ok = false;
    rec.start_ns = rec.end_ns = b_->now();
    record_ = &rec;
    fail("line too long (" + std::to_string(line.size()) + " characters)");
    record_ = nullptr;
    on_command(rec);
    return false;
  }
  bool ok = true;
  for (const auto& cmd : split_commands(line)) {
    current_.clear();
    if (host_) {
      // What the programs do meanwhile (a release, a restart) comes before
      // the command.
      host_->before_command();
      host_->after_command();
      flush_log();
    }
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
    release_user_buffers();
    if (host_) host_->after_command();
    flush_log();
    if (expect_failure) {
      if (r) {
        current_ = args.empty() ? "" : args[0];
        fail("expected a failure, but the command succeeded");
      }
      r = !r;
    }
    if (!r) {
      ok = false;
      failed_ = true;
    }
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
  return run_stream(in);
}

bool Console::run_stream(std::istream& in) {
  std::string line;
  bool ok = true;
  while (!quit_ && std::getline(in, line)) ok = run_line(line) && ok;
  return ok;
}

std::uint64_t Console::user_buffer(std::size_t n) {
  n = std::max<std::size_t>(1, n);
  const std::uint64_t a = b_->console().alloc(n);
  user_buffers_.emplace_back(a, n);
  return a;
}

std::uint64_t Console::user_copy(const void* data, std::size_t n) {
  const std::uint64_t a = user_buffer(n);
  if (n) b_->console().paged().poke(a, data, n);
  return a;
}

// A call left pending may still write into its buffer: they all stay until
// it has returned.
void Console::release_user_buffers() {
  if (pending_call_ && !pending_call_->done()) return;
  for (const auto& [a, n] : user_buffers_) b_->console().paged().unmap(a, n);
  user_buffers_.clear();
}

bool Console::dispatch(const Args& args) {
  current_ = args[0];
  auto it = commands_.find(args[0]);
  if (it == commands_.end()) {
    current_.clear();
    return fail("unknown command '" + args[0] + "' (try help)");
  }
  if (it->second.runs_board && b_->kernel().panicked()) return fail("the board is halted (kernel panic)");
  if (it->second.runs_board) report_pending();
  return it->second.run(*this, args);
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

std::string Console::seconds_text(twin::ns_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(ns / twin::NS_PER_S),
                static_cast<long long>(ns % twin::NS_PER_S / 1000));
  return buf;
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
    else if (c == '"' || c == '\\') {
      body += '\\';
      body += char(c);
    } else if (c >= 0x20 && c < 0x7F) body += char(c);
    else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      body += buf;
    }
  }
  return (from ? "...\"" : "\"") + body + "\"";
}

bool Console::console_call(const std::string& what, const std::function<twin::Process::Call()>& start, long* result) {
  if (pending_call_ && !pending_call_->done()) return fail("the console process is still blocked in " + pending_what_);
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
  if (!call.done() && host_ && host_->restart_pending()) return fail("the board is restarting; the call is abandoned");
  const bool idle_forever = !call.done() && k.events().next_time() < 0;
  if (!call.done() && !k.panicked()) {
    // Blocked: interrupt the sleep as a user's ^C would (or did).
    std::string why = host_ && host_->interrupted() ? "stopped by ^C after " + seconds_text(k.now() - t0) + " s"
                      : idle_forever                ? "would block forever (nothing left to happen)"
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
  static const char* const order[] = {"FPGA_Tavrel_uart",  "FPGA_Tavrel_ir", "Tavrel_uart_convert_reset",
                                      "FPGA_Tavrel_relay", "Tavrel_Led",     "dm9000_board"};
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

// ---------------------------------------------------------------- helpers of the commands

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
    auto it = commands_.find(name);
    if (it != commands_.end() && it->second.complete)
      for (const auto& w : it->second.complete(*this, words)) add(w);
    // The literal words of the command's usage: its sub-commands and
    // options ("send", "peer", "nonblock", "-c"), not its placeholders.
    if (it != commands_.end()) {
      // Each usage line's syntax, without the description after two blanks.
      std::string u, line;
      std::istringstream lines(it->second.usage);
      while (std::getline(lines, line)) u += line.substr(0, line.find("  ")) + "\n";
      std::string w;
      for (std::size_t i = 0; i <= u.size(); ++i) {
        const char ch = i < u.size() ? u[i] : ' ';
        if (ch == ' ' || ch == '\n' || ch == '|' || ch == '[' || ch == ']' || ch == '\t') {
          const bool literal = !w.empty() && w != name && w != "..." && std::none_of(w.begin(), w.end(), [](char x) {
            return std::isupper(static_cast<unsigned char>(x));
          }) && (std::isalpha(static_cast<unsigned char>(w[0])) || w[0] == '-');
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
    if (c.compare(0, partial.size(), partial) == 0 && std::find(out.begin(), out.end(), c) == out.end())
      out.push_back(c);
  std::sort(out.begin(), out.end());
  return out;
}

// Quoted DATA is text; other words are hex bytes.
std::optional<std::vector<std::uint8_t>> Console::data_words(const Args& a, std::size_t from, std::string* err) {
  if (from >= a.size()) {
    *err = "no data";
    return std::nullopt;
  }
  if (from + 1 == a.size() && from < quoted_.size() && quoted_[from])
    return std::vector<std::uint8_t>(a[from].begin(), a[from].end());
  for (std::size_t i = from; i < a.size(); ++i)
    if (i < quoted_.size() && quoted_[i]) {
      *err = "text must be one quoted word";
      return std::nullopt;
    }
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
