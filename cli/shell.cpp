#include "cli/shell.h"

#include "cli/network.h"
#include "cli/panel.h"

#include <world/serial.h>

#include "bridge/common/protocol.h"
#include "bridge/common/syscall_filter.h"
#include "bridge/server/sandbox.h"

#include <editline/readline.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace board {

// ---------------------------------------------------------------- ptys

SerialTerminals::~SerialTerminals() {
  for (auto& p : ports_) {
    if (p.slave >= 0) ::close(p.slave);
    if (p.master >= 0) ::close(p.master);
  }
}

bool SerialTerminals::open(std::string* err) {
  for (unsigned n = 0; n < ports_.size(); ++n) {
    Port& p = ports_[n];
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (p.master < 0 || grantpt(p.master) < 0 || unlockpt(p.master) < 0 ||
        ptsname_r(p.master, name, sizeof name) != 0) {
      *err = std::string("no pty for serial ") + std::to_string(n) + ": " + std::strerror(errno);
      return false;
    }
    p.path = name;
    p.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.slave < 0) {
      *err = "cannot open " + p.path + ": " + std::strerror(errno);
      return false;
    }
    // Bytes pass unchanged: no echo, no line discipline, no CR/LF mapping.
    termios t{};
    tcgetattr(p.slave, &t);
    cfmakeraw(&t);
    tcsetattr(p.slave, TCSANOW, &t);
    fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
  }
  return true;
}

void SerialTerminals::wire(Board& b, std::function<void(unsigned, std::uint8_t)> also) {
  for (unsigned n = 0; n < ports_.size(); ++n) {
    const int fd = ports_[n].master;
    b.serial().peer(n).on_byte([fd, n, also](const world::ReceivedByte& rb) {
      // A full pty (nobody reading for a long time) drops the byte, as an
      // unread line would.
      if (::write(fd, &rb.byte, 1) < 0) {
      }
      if (also) also(n, rb.byte);
    });
  }
}

void SerialTerminals::pump(Board& b) {
  std::uint8_t buf[4096];
  for (unsigned n = 0; n < ports_.size(); ++n) {
    const ssize_t got = ::read(ports_[n].master, buf, sizeof buf);
    if (got <= 0) continue;
    // A port with a null-modem cable has no peer of its own to send.
    if (b.serial().partner(n)) continue;
    b.serial().peer(n).post_send(std::vector<std::uint8_t>(buf, buf + got));
  }
}

std::vector<int> SerialTerminals::fds() const {
  std::vector<int> out;
  for (const auto& p : ports_) out.push_back(p.master);
  return out;
}

// ---------------------------------------------------------------- publishing

namespace {
// A directory of this user only (made if missing); false when it is
// anything else (a link, another owner, open to others).
bool private_dir(const std::string& d) {
  if (mkdir(d.c_str(), 0700) < 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(d.c_str(), &st) < 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool write_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A bridge directory of this user (the only kind `attach` trusts).
bool own_bridge_dir(const std::string& dir) {
  struct stat st {};
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

// The entry at `path`, if its shell still runs: its pid is alive and its
// bridge directory is there (a reused pid alone does not make a board).
bool read_entry(const std::string& path, const std::string& name, BoardEntry* e) {
  const std::string pid_text = read_file(path + "/pid");
  if (pid_text.empty() || pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  e->name = name;
  e->path = path;
  e->pid = static_cast<pid_t>(std::stol(pid_text));
  e->bridge_dir = read_file(path + "/bridge");
  if (e->pid <= 0 || (::kill(e->pid, 0) < 0 && errno == ESRCH)) return false;
  return !e->bridge_dir.empty() && own_bridge_dir(e->bridge_dir);
}

void remove_entry(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A shell's entry, published while it runs and removed at its end, only
// if it is still this shell's.
class Publication {
 public:
  // False with *err when the name is taken by a running shell.
  bool claim(const std::string& dir, const std::string& name, std::string* err) {
    path_ = dir + "/" + name;
    BoardEntry other;
    if (read_entry(path_, name, &other) && other.pid != getpid()) {
      *err = "board name '" + name + "' is taken by the shell with pid " + std::to_string(other.pid);
      path_.clear();
      return false;
    }
    remove_entry(path_);  // what a shell that is gone left behind
    if (mkdir(path_.c_str(), 0700) < 0 || !write_file(path_ + "/pid", std::to_string(getpid()) + "\n")) {
      *err = "cannot publish the board in " + path_ + ": " + std::strerror(errno);
      path_.clear();
      return false;
    }
    return true;
  }
  void links(const SerialTerminals& terms) {
    if (path_.empty()) return;
    for (unsigned n = 0; n < 8; ++n) {
      const std::string link = path_ + "/serial" + std::to_string(n);
      ::unlink(link.c_str());
      if (::symlink(terms.path(n).c_str(), link.c_str()) < 0) {
      }
    }
  }
  void bridge(const std::string& bridge_dir) {
    if (!path_.empty()) write_file(path_ + "/bridge", bridge_dir + "\n");
  }
  // The processes that hold the board's network namespaces (tavrel-sim lan
  // joins the LAN one).
  void network(pid_t board_keeper, pid_t lan_keeper) {
    if (path_.empty()) return;
    write_file(path_ + "/netns", std::to_string(board_keeper) + "\n");
    write_file(path_ + "/lan", std::to_string(lan_keeper) + "\n");
  }
  const std::string& path() const { return path_; }
  ~Publication() {
    if (!path_.empty() && read_file(path_ + "/pid") == std::to_string(getpid())) remove_entry(path_);
  }

 private:
  std::string path_;
};
}  // namespace

std::string boards_dir(bool make_dir) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir =
      (xdg && *xdg == '/') ? std::string(xdg) + "/tavrel-sim" : "/tmp/tavrel-sim-" + std::to_string(getuid());
  if (make_dir && !private_dir(dir)) return {};
  return dir;
}

bool valid_board_name(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::vector<BoardEntry> running_boards() {
  std::vector<BoardEntry> out;
  const std::string dir = boards_dir(false);
  struct stat st {};
  if (lstat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return out;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = d.path().filename().string();
    BoardEntry e;
    if (valid_board_name(name) && d.is_directory(ec) && !d.is_symlink(ec) && read_entry(d.path().string(), name, &e))
      out.push_back(e);
  }
  std::sort(out.begin(), out.end(), [](const BoardEntry& a, const BoardEntry& b) { return a.name < b.name; });
  return out;
}

int list_boards(std::ostream& out) {
  const auto boards = running_boards();
  if (boards.empty()) {
    out << "no running board (in " << boards_dir(false) << ")\n";
    return 0;
  }
  char line[512];
  std::snprintf(line, sizeof line, "%-20s %8s  %s\n", "NAME", "PID", "ENTRY");
  out << line;
  for (const auto& b : boards) {
    std::snprintf(line, sizeof line, "%-20s %8d  %s\n", b.name.c_str(), int(b.pid), b.path.c_str());
    out << line;
  }
  return 0;
}

// ---------------------------------------------------------------- the shell

namespace {
// ^C reaches the shell as SIGINT (the terminal is in its normal mode while a
// command runs, and libedit keeps signals while editing). The handler only
// writes a byte to a pipe that the board loop waits on.
int g_sigint_pipe[2] = {-1, -1};

void on_sigint(int) {
  const int saved = errno;
  if (::write(g_sigint_pipe[1], "", 1) < 0) {
  }
  errno = saved;
}

bool drain(int fd) {
  char buf[64];
  bool any = false;
  while (::read(fd, buf, sizeof buf) > 0) any = true;
  return any;
}

// The history file: $XDG_STATE_HOME/tavrel-sim/history, else
// ~/.local/state/tavrel-sim/history; its directories are made. "" when
// there is no home.
std::string history_file() {
  std::string base;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') base = x;
  else if (const char* h = std::getenv("HOME"); h && *h == '/') base = std::string(h) + "/.local/state";
  if (base.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(base + "/tavrel-sim", ec);
  return ec ? std::string() : base + "/tavrel-sim/history";
}

// The line editor on a terminal: libedit's readline interface in its
// callback form, so that the board runs between keys. A finished line is
// run from inside the callback, where libedit has put the terminal back in
// its normal mode (so ^C is a signal and output flows as usual); the
// prompt comes back when the callback returns.
class LineEditor {
 public:
  // `run` runs a line; false: no more lines.
  LineEditor(Console& con, std::function<bool(const std::string&)> run, std::string history)
      : con_(con), run_(std::move(run)), history_(std::move(history)) {
    self_ = this;
    rl_catch_signals = 0;  // SIGINT is the shell's (see on_sigint)
    rl_readline_name = "tavrel-sim";
    rl_initialize();
    using_history();
    stifle_history(1000);
    if (!history_.empty()) read_history(history_.c_str());
    static char breaks[] = " \t\n;";
    rl_basic_word_break_characters = breaks;
    rl_completer_word_break_characters = breaks;
    rl_attempted_completion_function = complete;
    rl_callback_handler_install("tavrel> ", on_line);
  }
  ~LineEditor() {
    if (!done()) rl_callback_handler_remove();
    self_ = nullptr;
  }
  LineEditor(const LineEditor&) = delete;

  // Takes in what was typed; a finished line is run with the terminal
  // in its normal mode (^C a signal, output as usual), then the prompt
  // comes back.
  void read_char() {
    rl_callback_read_char();
    if (!have_line_) return;
    have_line_ = false;
    rl_callback_handler_remove();  // the terminal in its normal mode
    if (eof_) {
      std::fputc('\n', stdout);
      std::fflush(stdout);
      return;
    }
    if (line_.find_first_not_of(" \t") != std::string::npos) {
      add_history(line_.c_str());
      if (!history_.empty()) write_history(history_.c_str());
    }
    if (run_(line_)) rl_callback_handler_install("tavrel> ", on_line);
    else done_ = true;
  }
  // End of input (^D) or the console's exit.
  bool done() const { return eof_ || done_; }
  // Output that arrived while the prompt is up goes above it: the prompt
  // line is erased, the text printed, the prompt and the line being edited
  // drawn again.
  void print_above(const std::string& text) {
    std::fputs("\r\033[K", stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
    rl_forced_update_display();
  }
  // ^C while editing: the line is dropped, a fresh prompt shown.
  void cancel_line() {
    rl_callback_handler_remove();
    std::fputs("^C\n", stdout);
    std::fflush(stdout);
    rl_callback_handler_install("tavrel> ", on_line);  // a fresh line and its prompt
  }

 private:
  static void on_line(char* line) {
    LineEditor& ed = *self_;
    ed.have_line_ = true;
    if (!line) {
      ed.eof_ = true;
      return;
    }
    ed.line_ = line;
    std::free(line);
  }
  static char* next_match(const char*, int state) {
    if (!state) self_->match_ = 0;
    if (self_->match_ >= self_->matches_.size()) return nullptr;
    return strdup(self_->matches_[self_->match_++].c_str());
  }
  static char** complete(const char* text, int, int end) {
    rl_attempted_completion_over = 1;  // no file names instead
    LineEditor& ed = *self_;
    ed.matches_ = ed.con_.completions(std::string(rl_line_buffer, static_cast<std::size_t>(std::max(end, 0))));
    if (ed.matches_.empty()) return nullptr;
    return rl_completion_matches(text, next_match);
  }

  static LineEditor* self_;
  Console& con_;
  std::function<bool(const std::string&)> run_;
  std::string history_;
  std::vector<std::string> matches_;
  std::size_t match_ = 0;
  std::string line_;
  bool have_line_ = false;
  bool eof_ = false;
  bool done_ = false;
};
LineEditor* LineEditor::self_ = nullptr;
}  // namespace

int run_shell(Session& session, int in_fd, std::ostream& out, const ShellOptions& opts) {
  SerialTerminals terms;
  std::string err;
  if (!terms.open(&err)) {
    out << "tavrel-sim: " << err << "\n";
    return 1;
  }
  Publication pub;
  if (opts.publish) {
    const std::string name = opts.name.empty() ? std::to_string(getpid()) : opts.name;
    const std::string dir = boards_dir(true);
    if (dir.empty()) {
      out << "tavrel-sim: cannot publish the board for attach (" << boards_dir(false)
          << " is not a private directory)\n";
    } else if (!pub.claim(dir, name, &err)) {
      out << "tavrel-sim: " << err << "\n";
      return 2;
    }
  }
  pub.links(terms);

  if (pipe2(g_sigint_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
    out << "tavrel-sim: " << std::strerror(errno) << "\n";
    return 1;
  }
  struct sigaction sa {
  }, old_sa{};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old_sa);
  bool sigint = false;

  std::unique_ptr<Panel> panel;
  if (!opts.panel.empty()) {
    PanelOptions po;
    if (!parse_panel_address(opts.panel, &po)) {
      out << "tavrel-sim: --panel " << opts.panel << ": not [ADDR:]PORT\n";
      return 2;
    }
    panel = std::make_unique<Panel>(session, po);
    if (!panel->start(&err)) {
      out << "tavrel-sim: " << err << "\n";
      return 1;
    }
  }
  session.on_board = [&] {
    session.board().kernel().set_realtime(true);
    terms.wire(session.board(), panel ? std::function<void(unsigned, std::uint8_t)>(
                                            [&](unsigned port, std::uint8_t byte) { panel->serial_byte(port, byte); })
                                      : nullptr);
    if (panel) panel->board_changed();
    pub.bridge(session.server().private_dir());
  };
  session.set_extra_pump(
      [&] {
        if (drain(g_sigint_pipe[0])) {
          sigint = true;
          session.interrupt();
        }
        terms.pump(session.board());
        if (panel) panel->pump();
      },
      [&] {
        std::vector<int> fds = terms.fds();
        fds.push_back(g_sigint_pipe[0]);
        if (panel) fds.push_back(panel->wake_fd());
        return fds;
      });
  if (panel) out << "panel: " << panel->url() << "\n";
  for (unsigned n = 0; n < 8; ++n) {
    out << "serial " << n << ": " << terms.path(n);
    if (!pub.path().empty()) out << " (" << pub.path() << "/serial" << n << ")";
    out << "\n";
  }
  session.server();
  if (Network* net = session.network()) pub.network(net->namespaces().board().keeper, net->namespaces().lan().keeper);
  session.boot();
  session.console().flush_log();

  Console& con = session.console();
  auto run_line = [&](const std::string& line) {
    session.clear_interrupt();
    sigint = false;
    con.run_line(line);
    session.clear_interrupt();
    sigint = false;
    out << std::flush;
  };
  const bool editing = isatty(in_fd) && isatty(STDOUT_FILENO);
  if (editing) {
    // Whatever the board prints while the prompt is up is held here and
    // put above the prompt; a command's own output goes straight out.
    std::stringbuf held;
    std::streambuf* const real = out.rdbuf();
    out << std::flush;
    LineEditor ed(
        con,
        [&](const std::string& line) {
          out.rdbuf(real);
          out << held.str() << std::flush;
          held.str("");
          run_line(line);
          out.rdbuf(&held);
          return !con.quit_requested();
        },
        history_file());
    out.rdbuf(&held);
    while (!ed.done()) {
      bool ready = session.server().step(session.board().now() + twin::sec(3600), 50'000'000, in_fd);
      session.restart_if_requested();
      con.flush_log();
      if (sigint) {
        sigint = false;
        session.clear_interrupt();
        ed.cancel_line();
      }
      out << std::flush;
      if (!held.str().empty()) {
        ed.print_above(held.str());
        held.str("");
      }
      // Everything typed so far, a key at a time (a line may run in between).
      for (int keys = 0; ready && keys < 4096 && !ed.done(); ++keys) {
        ed.read_char();
        pollfd p{in_fd, POLLIN, 0};
        ready = ::poll(&p, 1, 0) == 1;
      }
    }
    out.rdbuf(real);
    out << held.str();
  } else {
    // Not a terminal (a pipe, a file): plain lines, a prompt before each.
    std::string buf;
    bool eof = false;
    while (!con.quit_requested() && !eof) {
      out << "tavrel> " << std::flush;
      std::size_t nl;
      while ((nl = buf.find('\n')) == std::string::npos && !eof) {
        const bool ready = session.server().step(session.board().now() + twin::sec(3600), 50'000'000, in_fd);
        session.restart_if_requested();
        con.flush_log();
        out << std::flush;
        if (!ready) continue;
        char chunk[4096];
        const ssize_t n = ::read(in_fd, chunk, sizeof chunk);
        if (n > 0) buf.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN)) eof = true;
      }
      if (nl == std::string::npos) {
        // The last line may lack its newline.
        if (buf.empty()) break;
        nl = buf.size();
        buf += '\n';
      }
      const std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      run_line(line);
    }
    if (eof) out << "\n";
  }
  session.end_programs();
  con.flush_log();
  out << std::flush;
  session.on_board = nullptr;
  session.set_extra_pump(nullptr, nullptr);
  sigaction(SIGINT, &old_sa, nullptr);
  ::close(g_sigint_pipe[0]);
  ::close(g_sigint_pipe[1]);
  g_sigint_pipe[0] = g_sigint_pipe[1] = -1;
  // An interactive session ends as its user ends it: failed commands on
  // the way do not count, only what the kernel reported does.
  const unsigned reports = con.kernel_reports();
  if (reports) out << "tavrel-sim: the kernel reported " << reports << " BUG, oops or panic (see dmesg)\n";
  return reports ? 1 : 0;
}

// ---------------------------------------------------------------- attach

int attach(const std::string& dir_arg, const std::string& board, const std::vector<std::string>& argv,
           std::ostream& err) {
  if (argv.empty()) {
    err << "tavrel-sim: attach needs a program (attach [--board NAME | --dir DIR] -- PROGRAM [ARGS...])\n";
    return 2;
  }
  std::string dir = dir_arg;
  if (dir.empty()) {
    const auto boards = running_boards();
    if (!board.empty()) {
      for (const auto& b : boards)
        if (b.name == board) dir = b.bridge_dir;
      if (dir.empty()) {
        err << "tavrel-sim: attach: no running board named '" << board << "' (tavrel-sim list shows them)\n";
        return 2;
      }
    } else if (boards.size() == 1) {
      dir = boards[0].bridge_dir;
    } else if (boards.empty()) {
      err << "tavrel-sim: attach: no running board (none in " << boards_dir(false)
          << "; is `tavrel-sim shell` running?)\n";
      return 2;
    } else {
      std::string names;
      for (const auto& b : boards) names += (names.empty() ? "" : ", ") + b.name;
      err << "tavrel-sim: attach: " << boards.size() << " boards are running (" << names
          << "); name one with --board NAME\n";
      return 2;
    }
  }
  // Only a bridge directory of this user is trusted.
  if (!own_bridge_dir(dir)) {
    err << "tavrel-sim: attach: " << dir << " is not a board's bridge directory of this user\n";
    return 2;
  }
  std::ifstream env(dir + "/env");
  std::string line;
  bool any = false;
  while (std::getline(env, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (name == "LD_PRELOAD") {
      const char* old = std::getenv("LD_PRELOAD");
      if (old && *old) value += std::string(":") + old;
    }
    setenv(name.c_str(), value.c_str(), 1);
    any = true;
  }
  if (!any) {
    err << "tavrel-sim: attach: " << dir << "/env is missing or empty (the board has ended?)\n";
    return 2;
  }
  std::vector<char*> args;
  std::vector<std::string> store = argv;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  // Into the board's sandbox, where its other programs are; the working
  // directory stays where it was when the sandbox shows it, else it is
  // the board root.
  std::string why;
  char cwd[4096];
  const bool had_cwd = getcwd(cwd, sizeof cwd) != nullptr;
  const int joined = bridge::Sandbox::join_board(dir, &why);
  if (joined < 0) {
    err << "tavrel-sim: attach: " << why << "\n";
    return 127;
  }
  // Unconfined, a board on a network still has its programs' sockets on
  // the board's stack (in a sandbox they are already).
  if (joined == 1)
    for (const auto& b : running_boards())
      if (b.bridge_dir == dir && join_board_network(b, &why) < 0) {
        err << "tavrel-sim: attach: " << why << "\n";
        return 127;
      }
  if (joined == 0 && (!had_cwd || chdir(cwd) != 0)) {
    const char* root = std::getenv(bridge::proto::kEnvRoot);
    if (!root || chdir(root) != 0) {
      err << "tavrel-sim: attach: no working directory in the board's sandbox\n";
      return 127;
    }
  }
  // A board program like the console's: no system call of it reaches the
  // host's kernel (its raw reboot fails with EPERM; libc's goes to the
  // board through the bridge).
  const bridge::SyscallFilter& filter = bridge::SyscallFilter::instance();
  if (!filter.error().empty() || filter.install(false) == -2) {
    err << "tavrel-sim: attach: no system-call filter: "
        << (filter.error().empty() ? std::strerror(errno) : filter.error()) << "\n";
    return 127;
  }
  execvp(args[0], args.data());
  err << "tavrel-sim: attach: " << argv[0] << ": " << std::strerror(errno) << "\n";
  return 127;
}

}  // namespace board
