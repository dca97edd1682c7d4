#include "cli/shell.h"

#include <world/serial.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

void SerialTerminals::wire(Board& b) {
  for (unsigned n = 0; n < ports_.size(); ++n) {
    const int fd = ports_[n].master;
    b.serial().peer(n).on_byte([fd](const world::ReceivedByte& rb) {
      // A full pty (nobody reading for a long time) drops the byte, as an
      // unread line would.
      if (::write(fd, &rb.byte, 1) < 0) {
      }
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
  const std::string dir = (xdg && *xdg == '/') ? std::string(xdg) + "/tavrel-sim"
                                               : "/tmp/tavrel-sim-" + std::to_string(getuid());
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
      out << "tavrel-sim: cannot publish the board for attach (" << boards_dir(false) << " is not a private directory)\n";
    } else if (!pub.claim(dir, name, &err)) {
      out << "tavrel-sim: " << err << "\n";
      return 2;
    }
  }
  pub.links(terms);
  session.on_board = [&] {
    session.board().kernel().set_realtime(true);
    terms.wire(session.board());
    pub.bridge(session.server().private_dir());
  };
  session.set_extra_pump([&] { terms.pump(session.board()); }, [&] { return terms.fds(); });
  for (unsigned n = 0; n < 8; ++n) {
    out << "serial " << n << ": " << terms.path(n);
    if (!pub.path().empty()) out << " (" << pub.path() << "/serial" << n << ")";
    out << "\n";
  }
  session.server();
  session.boot();
  session.console().flush_log();

  Console& con = session.console();
  std::string buf;
  bool eof = false;
  while (!con.quit_requested() && !eof) {
    out << "tavrel> " << std::flush;
    std::size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos && !eof) {
      const bool ready = session.server().step(session.board().now() + twin::sec(3600), 50'000'000, in_fd);
      session.restart_if_requested();
      session.console().flush_log();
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
    con.run_line(line);
    out << std::flush;
  }
  if (eof) out << "\n";
  session.end_programs();
  session.console().flush_log();
  session.on_board = nullptr;
  session.set_extra_pump(nullptr, nullptr);
  return con.exit_status();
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
  execvp(args[0], args.data());
  err << "tavrel-sim: attach: " << argv[0] << ": " << std::strerror(errno) << "\n";
  return 127;
}

}  // namespace board
