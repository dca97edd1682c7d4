// The console process's system calls: open, close, read, write, ioctl and
// poll, each made as the process would make it, with the call limit of
// Console::console_call.
#include "cli/command_groups.h"

#include <algorithm>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <memory>
#include <poll.h>

namespace board {

namespace {

using Args = Console::Args;
// The same number is spelled out as 1048576 in read_cmd's message; change both together.
constexpr std::size_t IO_BYTES_MAX = 1 << 20;  // read/write/ioctl buffer bound

// Options of `open`.
bool open_flags(const Args& a, std::size_t from, int* flags, std::string* err) {
  int mode = O_RDWR;
  int extra = 0;
  for (std::size_t i = from; i < a.size(); ++i) {
    if (a[i] == "ro") mode = O_RDONLY;
    else if (a[i] == "wo") mode = O_WRONLY;
    else if (a[i] == "rw") mode = O_RDWR;
    else if (a[i] == "nonblock") extra |= O_NONBLOCK;
    else {
      *err = "unknown open option '" + a[i] + "' (ro, wo, rw, nonblock)";
      return false;
    }
  }
  *flags = mode | extra;
  return true;
}

// Joins the names of the set bits in table order, as "POLLIN|POLLRDNORM". A bit that is not in the
// table is left out, and no known bit at all gives "0".
std::string poll_names(short ev) {
  static const std::pair<short, const char*> names[] = {
      {POLLIN, "POLLIN"},   {POLLPRI, "POLLPRI"},   {POLLOUT, "POLLOUT"},       {POLLERR, "POLLERR"},
      {POLLHUP, "POLLHUP"}, {POLLNVAL, "POLLNVAL"}, {POLLRDNORM, "POLLRDNORM"}, {POLLWRNORM, "POLLWRNORM"}};
  std::string s;
  for (auto& [bit, name] : names)
    if (ev & bit) s += (s.empty() ? "" : "|") + std::string(name);
  return s.empty() ? "0" : s;
}

bool open_cmd(Console& c, const Args& a) {
  if (a.size() < 2) return c.usage_error();
  int flags;
  std::string err;
  // The options are checked before the path, so a bad option is reported first and nothing has
  // been opened yet.
  if (!open_flags(a, 2, &flags, &err)) return c.fail(err);
  if (a[1].empty() || a[1].size() > 4096) return c.fail("bad path");
  const std::string path = a[1];
  // Opening a node does not block in these drivers: a plain system call.
  const long r = c.board().console().open(path, flags);
  if (!c.syscall_result("open " + path, r)) return false;
  c.out() << "fd " << r << "\n";
  return true;
}

bool close_cmd(Console& c, const Args& a) {
  int fd;
  if (a.size() != 2) return c.usage_error();
  if (!c.get_fd(a, 1, &fd)) return false;
  const long r = c.board().console().close(fd);
  return c.syscall_result("close", r);
}

bool read_cmd(Console& c, const Args& a) {
  int fd;
  if (a.size() != 3) return c.usage_error();
  if (!c.get_fd(a, 1, &fd)) return false;
  // The range is checked while the value is still signed: a negative COUNT cast to size_t would
  // ask for a huge buffer. 0 is allowed and makes a real read of no bytes.
  auto n = Console::parse_int(a[2]);
  if (!n || *n < 0 || *n > static_cast<long long>(IO_BYTES_MAX))
    return c.fail("bad COUNT '" + a[2] + "' (0 to 1048576)");
  twin::Process& p = c.board().console();
  // The buffer is an address in the console process, not a pointer of this program; the data comes
  // back through p.get.
  const std::uint64_t buf = c.user_buffer(static_cast<std::size_t>(*n));
  long r = 0;
  const bool ok = c.console_call(
      "read", [&] { return p.read_async(fd, buf, static_cast<std::size_t>(*n)); }, &r);
  // Two separate failures: console_call is false when there is no result to look at,
  // syscall_result when the call itself gave an error.
  if (ok && c.syscall_result("read", r)) {
    c.out() << "read " << r;
    // Only the r bytes that were read are fetched, so a short read does not show the unused rest
    // of the buffer.
    if (r > 0) c.out() << ": " << Console::format_bytes(p.get(buf, static_cast<std::size_t>(r)));
    c.out() << "\n";
    return true;
  }
  return false;
}

bool write_cmd(Console& c, const Args& a) {
  int fd;
  if (a.size() < 3) return c.usage_error();
  if (!c.get_fd(a, 1, &fd)) return false;
  std::string err;
  auto data = c.data_words(a, 2, &err);
  if (!data) return c.fail(err);
  twin::Process& p = c.board().console();
  // The call takes an address in the console process, so the data has to be copied there first.
  const std::uint64_t buf = c.user_copy(data->data(), data->size());
  long r = 0;
  if (!c.console_call(
          "write", [&] { return p.write_async(fd, buf, data->size()); }, &r))
    return false;
  if (!c.syscall_result("write", r)) return false;
  c.out() << "wrote " << r << "\n";
  return true;
}

// The argument takes one of four forms: "bytes" with a buffer to pass in and show again, an
// integer, a zeroed int made here for a FIONREAD without argument, or plain 0 for another CMD
// without argument.
bool ioctl_cmd(Console& c, const Args& a) {
  int fd;
  if (a.size() < 3) return c.usage_error();
  if (!c.get_fd(a, 1, &fd)) return false;
  static const std::map<std::string, unsigned> names = {{"FIONREAD", FIONREAD},
                                                        {"FIONBIO", FIONBIO},
                                                        {"FIOCLEX", FIOCLEX},
                                                        {"FIONCLEX", FIONCLEX},
                                                        {"FIOASYNC", FIOASYNC}};
  unsigned cmd;
  // Names are tried before numbers; a name that is not in the table must parse as a number or the
  // command fails.
  if (auto it = names.find(a[2]); it != names.end()) cmd = it->second;
  // A negative CMD is the unsigned int of its bits, as in C (-1: 0xffffffff).
  else if (auto v = Console::parse_int(a[2]); v && *v >= -0x80000000ll && *v <= 0xFFFFFFFFll)
    cmd = static_cast<unsigned>(static_cast<std::uint32_t>(*v));
  else return c.fail("bad CMD '" + a[2] + "' (a number or FIONREAD, FIONBIO, FIOCLEX, FIONCLEX, FIOASYNC)");
  twin::Process& p = c.board().console();
  unsigned long arg = 0;
  std::size_t nbytes = 0;
  bool fionread = false;
  // Tested before the integer form, which would otherwise take "ioctl FD CMD bytes" and complain
  // of a bad number.
  if (a.size() >= 4 && a[3] == "bytes") {
    if (a.size() == 4) return c.fail("bytes needs at least one hex byte");
    std::string err;
    auto data = Console::parse_data({a.begin() + 4, a.end()}, &err);
    if (!data) return c.fail(err);
    // Stays 0 in the other forms, which is how the end of the function knows whether there is a
    // buffer to show.
    nbytes = data->size();
    arg = static_cast<unsigned long>(c.user_copy(data->data(), data->size()));
  } else if (a.size() == 3 && cmd == FIONREAD) {
    // FIONREAD stores an int at its argument: give it one and show it.
    const std::uint8_t zero[4] = {0, 0, 0, 0};
    arg = static_cast<unsigned long>(c.user_copy(zero, sizeof zero));
    fionread = true;
  } else if (a.size() == 4) {
    auto v = Console::parse_int(a[3]);
    if (!v || *v < -0x80000000ll || *v > 0xFFFFFFFFll) return c.fail("bad argument '" + a[3] + "'");
    // The value passes through 32 bits and is then widened with zeros: -1 arrives as 0xffffffff,
    // not as 64 one bits. Both signed and unsigned ways to write an int are therefore accepted
    // above.
    arg = static_cast<unsigned long>(static_cast<std::uint32_t>(*v));
  } else if (a.size() > 4) {
    return c.usage_error();
  }
  long r = 0;
  if (!c.console_call(
          "ioctl", [&] { return p.ioctl_async(fd, cmd, arg); }, &r))
    return false;
  const bool ok = c.syscall_result("ioctl", r);
  if (ok) c.out() << "ioctl " << r << "\n";
  // Shown even after an error, so that what a failing call left in the buffer can be seen.
  if (nbytes) c.out() << "bytes: " << Console::format_bytes(p.get(arg, nbytes)) << "\n";
  if (ok && fionread) {
    // Puts the int together from its bytes, lowest first: 05 01 00 00 is 5 + 256 = 261.
    const auto v = p.get(arg, 4);
    c.out() << "FIONREAD "
            << (std::uint32_t(v[0]) | std::uint32_t(v[1]) << 8 | std::uint32_t(v[2]) << 16 | std::uint32_t(v[3]) << 24)
            << "\n";
  }
  return ok;
}

bool poll_cmd(Console& c, const Args& a) {
  int fd;
  if (a.size() != 2 && a.size() != 3) return c.usage_error();
  if (!c.get_fd(a, 1, &fd)) return false;
  // Without TIMEOUT the poll does not wait. A duration is rounded up to whole milliseconds: 1.5 ms
  // becomes (1500000 + 999999) / 1000000 = 2, so that a short wait never turns into 0, which would
  // not wait at all.
  long long timeout_ms = 0;
  if (a.size() == 3) {
    if (a[2] == "-1") timeout_ms = -1;
    else if (auto d = twin::parse_duration(a[2]); d && *d <= Console::SLEEP_MAX_NS)
      timeout_ms = (*d + twin::NS_PER_MS - 1) / twin::NS_PER_MS;
    else return c.fail("bad TIMEOUT '" + a[2] + "' (ms, a duration, or -1)");
  }
  twin::Process& p = c.board().console();
  // The vector is shared with the call, and revents is read from this same vector once the call is
  // done.
  auto fds = std::make_shared<std::vector<twin::PollFd>>();
  // POLLERR, POLLHUP and POLLNVAL are not asked for, since poll reports them anyway.
  fds->push_back(twin::PollFd{fd, static_cast<short>(POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM), 0});
  long r = 0;
  if (!c.console_call(
          "poll", [&] { return p.poll_async(fds, static_cast<int>(timeout_ms)); }, &r))
    return false;
  if (!c.syscall_result("poll", r)) return false;
  c.out() << "poll " << r << " " << poll_names((*fds)[0].revents) << "\n";
  return true;
}

class SyscallCommands final : public CommandGroup {
 public:
  // The handlers are plain functions: the group keeps no state, and an open file is known only by
  // the fd number the user types.
  std::vector<Command> commands() override {
    return {
        {"open", "open PATH [ro|wo|rw] [nonblock]", "open a node; prints the fd", open_cmd, true, {}},
        {"close", "close FD", "close a file", close_cmd, true, {}},
        {"read", "read FD COUNT", "read up to COUNT bytes", read_cmd, true, {}},
        {"write", "write FD DATA", "write \"text\" or hex bytes", write_cmd, true, {}},
        {"ioctl", "ioctl FD CMD [INT | bytes HEX...]", "ioctl with an integer or a user buffer", ioctl_cmd, true, {}},
        {"poll",
         "poll FD [TIMEOUT]",
         "poll for input/output (TIMEOUT in ms or a duration; -1 waits)",
         poll_cmd,
         true,
         {}},
    };
  }
};

}  // namespace

std::unique_ptr<CommandGroup> syscall_commands() { return std::make_unique<SyscallCommands>(); }

}  // namespace board
