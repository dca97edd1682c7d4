#include "cli/shell.h"

#include <world/serial.h>

#include "bridge/common/syscall_filter.h"

#include <cerrno>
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
  return s.str();
}
}  // namespace

std::string published_board_file(bool make_dir) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = (xdg && *xdg == '/') ? std::string(xdg) + "/tavrel-sim"
                                               : "/tmp/tavrel-sim-" + std::to_string(getuid());
  if (make_dir && !private_dir(dir)) return {};
  return dir + "/board";
}

// ---------------------------------------------------------------- the shell

int run_shell(Session& session, int in_fd, std::ostream& out, bool publish) {
  SerialTerminals terms;
  std::string err;
  if (!terms.open(&err)) {
    out << "tavrel-sim: " << err << "\n";
    return 1;
  }
  const std::string board_file = publish ? published_board_file(true) : std::string();
  if (publish && board_file.empty()) out << "tavrel-sim: cannot publish the board for attach\n";
  std::string published;
  session.on_board = [&] {
    session.board().kernel().set_realtime(true);
    terms.wire(session.board());
    if (!board_file.empty() && write_file(board_file, session.server().private_dir() + "\n"))
      published = session.server().private_dir();
  };
  session.set_extra_pump([&] { terms.pump(session.board()); }, [&] { return terms.fds(); });
  for (unsigned n = 0; n < 8; ++n) out << "serial " << n << ": " << terms.path(n) << "\n";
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
  // Take the notice away unless another shell has published since.
  if (!board_file.empty() && !published.empty() && read_file(board_file) == published + "\n")
    ::unlink(board_file.c_str());
  session.on_board = nullptr;
  session.set_extra_pump(nullptr, nullptr);
  return con.exit_status();
}

// ---------------------------------------------------------------- attach

int attach(const std::string& dir_arg, const std::vector<std::string>& argv, std::ostream& err) {
  if (argv.empty()) {
    err << "tavrel-sim: attach needs a program (attach [--dir DIR] -- PROGRAM [ARGS...])\n";
    return 2;
  }
  std::string dir = dir_arg;
  if (dir.empty()) {
    const std::string f = published_board_file(false);
    std::string text = read_file(f);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) {
      err << "tavrel-sim: attach: no running board (" << f << " names none; is `tavrel-sim shell` running?)\n";
      return 2;
    }
    dir = text;
  }
  // Only a bridge directory of this user is trusted.
  struct stat st {};
  if (lstat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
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
