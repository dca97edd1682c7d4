// The server's request handlers: one per request of the wire protocol
// (common/protocol.h). Each runs on the board's thread; a board call is
// submitted to the client's runner and answered when it returns.
#include "bridge/server/server.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

// Kernel headers last: they define `current`.
#include <kernel/core.h>
#include <linux/errno.h>
#include <linux/fs.h>

#include "bridge/common/paths.h"
#include "bridge/common/protocol.h"
#include "bridge/server/server_state.h"
#include "bridge/server/hostmem.h"

namespace bridge {
using namespace proto;

// A new process (or image) introduces itself with the board's token.
void Server::serve_hello(Client& c, const Message& m) {
  std::string token = m.str();
  std::string name = m.str(token.size() + 1);
  if (token != token_ || m.req.a[0] != c.pid) {
    reply(c, -EACCES);
    drop_client(c);
    return;
  }
  c.name = name.empty() ? "?" : name;
  if (!c.hello) {
    c.hello = true;
    ++hellos_;
    c.parent = static_cast<pid_t>(m.req.a[1]);
    c.pidfd = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
    if (c.pidfd >= 0) fcntl(c.pidfd, F_SETFD, FD_CLOEXEC);
    auto t = tracked_.find(c.pid);
    if (t != tracked_.end() && !t->second.started_here) untrack(t);
    c.runner.proc = make_process(c.pid, c.name, true);
    c.hostmem = static_cast<HostMemory*>(&c.runner.proc->mem());
  }
  c.starting = false;  // a new image has reached the board
  reply(c, 0);
}

// open of a /dev path: the board's node, or kNotBoard. The file's
// connection goes back with the reply.
void Server::serve_open(Client& c, const Message& m) {
  std::string path = normalize_path(m.str().c_str());
  int flags = static_cast<int>(m.req.a[0]) & ~kOpenOnly;
  auto out = std::make_shared<::file*>(nullptr);
  Client* cp = &c;
  submit(
      c.runner,
      [path, flags, out]() -> long {
        if (!kernel::vfs_stat(path.c_str(), nullptr)) return kNotBoard;
        int err = 0;
        *out = kernel::vfs_open(path.c_str(), flags, &err);
        return *out ? 0 : err;
      },
      [this, cp, out](long r) {
        if (r != 0 || !*out) {
          reply(*cp, r);
          return;
        }
        int sv[2];
        struct stat st;
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0 || fstat(sv[1], &st) < 0) {
          ::file* fp = *out;
          submit(
              *helper_,
              [fp] {
                kernel::fput(fp);
                return 0L;
              },
              nullptr);
          reply(*cp, -EMFILE);
          return;
        }
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        auto f = std::make_unique<File>();
        f->ino = st.st_ino;
        f->conn = sv[0];
        f->f = *out;
        files_[f->ino] = std::move(f);
        std::int64_t a[3] = {static_cast<std::int64_t>(st.st_ino), 0, 0};
        reply(*cp, 0, a, nullptr, 0, sv[1]);
        ::close(sv[1]);
      });
}

// The client closed one descriptor of a board file; the release runs when
// it was the last holder.
void Server::serve_close(Client& c, const Message& m) {
  auto it = files_.find(m.req.ino);
  if (it == files_.end()) {
    reply(c, 0);
    return;
  }
  File& f = *it->second;
  // Stray bytes first, then the release if this was the last holder.
  if (!f.eof) on_conn(f, false);
  Client* cp = &c;
  if (files_.count(m.req.ino) && !files_[m.req.ino]->eof) {
    // The release runs on the helper after the stray writes queued there.
    release_if_unheld(*files_[m.req.ino], *helper_, [this, cp] { reply(*cp, 0); });
  } else {
    // Released already, or under way: answer once the helper is done.
    submit(
        *helper_, [] { return 0L; }, [this, cp](long) { reply(*cp, 0); });
  }
}

// read, write, ioctl and fcntl(F_SETFL) on a board file, as system calls of
// the client's process.
void Server::serve_file_call(Client& c, const Message& m) {
  File* f = file_of(m.req.ino);
  if (!f) {
    reply(c, -EBADF);
    return;
  }
  ::file* fp = f->f;
  kernel::fget(fp);  // held for the call, as the syscall's fget would
  Op op = m.req.op;
  std::int64_t a0 = m.req.a[0], a1 = m.req.a[1];
  Client* cp = &c;
  // A read by the lane into memory the process can take it in is staged:
  // the bytes go with the reply, not by a copy into the process.
  HostMemory* stage = nullptr;
  if (op == Op::Read && c.reply_by_lane && c.hostmem && a1 > 0 &&
      c.hostmem->writable(std::uint64_t(a0), std::min<std::size_t>(std::size_t(a1), HostMemory::kWindowMax)))
    stage = c.hostmem;
  if (stage) ++staged_reads_;
  submit(
      c.runner,
      [op, fp, a0, a1, stage]() -> long {
        long r = -EINVAL;
        if (stage) stage->open_window(std::uint64_t(a0), std::size_t(a1));
        switch (op) {
          case Op::Read: r = kernel::vfs_read(fp, user_ptr<char>(std::uint64_t(a0)), std::size_t(a1)); break;
          case Op::Write: r = kernel::vfs_write(fp, user_ptr<const char>(std::uint64_t(a0)), std::size_t(a1)); break;
          case Op::Ioctl: r = kernel::vfs_ioctl(fp, unsigned(a0), static_cast<unsigned long>(a1)); break;
          case Op::SetFl: r = kernel::vfs_fcntl_setfl(fp, unsigned(a0)); break;
          default: break;
        }
        if (stage) stage->close_window();
        kernel::fput(fp);
        return r;
      },
      [this, cp, stage](long r) {
        if (!stage) return reply(*cp, r);
        // The staged bytes stay the window's until this process's next call.
        reply(*cp, r, nullptr, stage->staged().data(), stage->staged().size());
      });
}

// fcntl(F_GETFL): the file's status flags.
void Server::serve_getfl(Client& c, const Message& m) {
  File* f = file_of(m.req.ino);
  if (!f) {
    reply(c, -EBADF);
    return;
  }
  reply(c, static_cast<long>(f->f->f_flags & ~unsigned(kOpenOnly)));
}

// stat of a board node by path, or fstat of a board file.
void Server::serve_stat(Client& c, const Message& m) {
  ksim_dev_t rdev = 0;
  unsigned mode = 0;
  if (m.req.op == Op::Fstat) {
    File* f = file_of(m.req.ino);
    if (!f) {
      reply(c, -EBADF);
      return;
    }
    rdev = f->f->f_inode ? f->f->f_inode->i_rdev : 0;
    mode = f->f->f_inode && f->f->f_inode->i_mode ? f->f->f_inode->i_mode : (S_IFCHR | 0660);
  } else {
    kernel::NodeInfo info;
    std::string path = normalize_path(m.str().c_str());
    if (!kernel::vfs_stat(path.c_str(), &info)) {
      reply(c, kNotBoard);
      return;
    }
    rdev = info.devt;
    mode = info.mode;
  }
  std::int64_t a[3] = {mode, static_cast<std::int64_t>(rdev), 0};
  reply(c, 0, a);
}

// poll over board files (a waitpid waiting inside the board too).
void Server::serve_poll(Client& c, const Message& m) {
  std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(0, m.req.a[0]));
  if (n * sizeof(PollItem) > m.plen) {
    reply(c, -EINVAL);
    return;
  }
  auto items = std::make_shared<std::vector<PollItem>>(n);
  if (n) std::memcpy(items->data(), m.pay, n * sizeof(PollItem));
  auto files = std::make_shared<std::vector<::file*>>(n, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    File* f = file_of((*items)[i].ino);
    if (f) {
      (*files)[i] = f->f;
      kernel::fget(f->f);
    }
  }
  // poll's time limit in ms, -1 (any negative) for none. A client's value
  // is bounded so that it stays a time on the board's clock (about 31
  // years; no system call the library forwards asks for more).
  constexpr std::int64_t kPollMsMax = 1'000'000'000'000;
  long tmo = static_cast<long>(m.req.a[1] < 0 ? -1 : std::min<std::int64_t>(m.req.a[1], kPollMsMax));
  if (c.child_wait) {
    // A child ended after the caller last looked (its SIGCHLD is on the
    // way): it looks again at once.
    const bool missed = c.child_ends != c.child_ends_seen;
    c.child_ends_seen = c.child_ends;
    if (missed) {
      for (::file* f : *files)
        if (f) kernel::fput(f);
      std::int64_t a[3] = {0, 0, 0};
      reply(c, -EINTR, a, items->data(), items->size() * sizeof(PollItem));
      return;
    }
  }
  auto left = std::make_shared<twin::ns_t>(0);
  Client* cp = &c;
  submit(
      c.runner,
      [items, files, tmo, left]() -> long {
        std::vector<kernel::PollItem> pi(items->size());
        for (std::size_t i = 0; i < pi.size(); ++i) pi[i] = {(*files)[i], (*items)[i].events, 0};
        const twin::ns_t deadline = kernel::K().now() + (tmo > 0 ? twin::ms(tmo) : 0);
        int r = kernel::vfs_poll(pi.data(), static_cast<unsigned>(pi.size()), tmo);
        for (std::size_t i = 0; i < pi.size(); ++i) (*items)[i].revents = pi[i].revents;
        for (::file* f : *files)
          if (f) kernel::fput(f);
        *left = tmo > 0 ? std::max<twin::ns_t>(0, deadline - kernel::K().now()) : 0;
        return r;
      },
      [this, cp, items, left](long r) {
        std::int64_t a[3] = {*left, 0, 0};
        reply(*cp, r, a, items->data(), items->size() * sizeof(PollItem));
      });
}

// A sleep on the board's clock.
void Server::serve_sleep(Client& c, const Message& m) {
  twin::ns_t ns = std::max<std::int64_t>(0, m.req.a[0]);
  auto left = std::make_shared<twin::ns_t>(0);
  Client* cp = &c;
  submit(
      c.runner, [ns, left]() -> long { return kernel::sleep_ns(ns, left.get()); },
      [this, cp, left](long r) {
        std::int64_t a[3] = {*left, 0, 0};
        reply(*cp, r, a);
      });
}

// The board's clocks.
void Server::serve_clock(Client& c, const Message& m) {
  std::int64_t ns = k_.now();
  int clk = static_cast<int>(m.req.a[0]);
  if (clk == CLOCK_REALTIME || clk == CLOCK_REALTIME_COARSE || clk == CLOCK_TAI)
    ns += opts_.realtime_epoch_s * twin::NS_PER_S;
  std::int64_t a[3] = {ns, 0, 0};
  reply(c, 0, a);
}

// One syslog record.
void Server::serve_syslog(Client& c, const Message& m) {
  std::string ident = m.str();
  std::string text = m.str(ident.size() + 1);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  syslog_.push_back(
      SyslogRecord{k_.now(), static_cast<int>(m.req.a[0]), c.pid, static_cast<int>(m.req.a[1]), ident, text});
  reply(c, 0);
}

// sync is recorded.
void Server::serve_sync(Client& c, const Message& m) {
  syncs_.push_back(k_.now());
  reply(c, 0);
}

// reboot: see reboot_request.
void Server::serve_reboot(Client& c, const Message& m) { reboot_request(c, static_cast<std::uint32_t>(m.req.a[0])); }

// A client forked: the clock waits for the child to attach.
void Server::serve_forked(Client& c, const Message& m) {
  pid_t child = static_cast<pid_t>(m.req.a[0]);
  if (child > 0) announce(child, c.pid);
  reply(c, 0);
}

// The client is about to exec (a[0] 1), or its exec failed (0): a new
// image holds the clock until it says hello.
void Server::serve_exec(Client& c, const Message& m) {
  reply(c, 0);
  c.starting = m.req.a[0] != 0;
  c.starting_since = twin::wall_now_ns();
  c.look = Look{};
}

// The board's /dev as a directory: its nodes' names (as many as fit).
void Server::serve_list_dev(Client& c, const Message& m) {
  std::string names;
  long count = 0;
  for (const std::string& path : k_.dev_nodes()) {
    if (path.rfind("/dev/", 0) != 0 || path.find('/', 5) != std::string::npos) continue;
    const std::string name = path.substr(5);
    if (names.size() + name.size() + 1 > kPayloadMax) break;
    names += name;
    names += '\0';
    ++count;
  }
  reply(c, count, nullptr, names.data(), names.size());
}

namespace {
// What a restart command does on the board: -EINVAL, 0 (nothing), 1 (down).
int reboot_kind(std::uint32_t cmd) {
  switch (cmd) {
    case RB_ENABLE_CAD:
    case RB_DISABLE_CAD: return 0;
    case RB_AUTOBOOT:
    case RB_HALT_SYSTEM:
    case RB_POWER_OFF: return 1;
    default: return -EINVAL;
  }
}
}  // namespace

void Server::reboot_request(Client& c, std::uint32_t cmd) {
  const int kind = reboot_kind(cmd);
  if (kind <= 0) {
    reply(c, kind);
    return;
  }
  std::int64_t a[3] = {1, 0, 0};  // the board goes down: the call does not return
  reply(c, 0, a);
  go_down(c.pid, cmd);
}

int Server::reboot_from(pid_t pid, std::uint32_t cmd) {
  const int kind = reboot_kind(cmd);
  if (kind > 0) go_down(pid, cmd);
  return kind;
}

void Server::go_down(pid_t pid, std::uint32_t cmd) {
  RebootRequest rq{k_.now(), pid, cmd};
  reboots_.push_back(rq);
  ++activity_;
  if (on_reboot) on_reboot(rq);
  signal_all(SIGKILL);
}

// The lane (protocol.h): made afresh on every ask (a new image after exec,
// or a program that closed the descriptors of its last one).
void Server::serve_lane(Client& c, const Message&) {
  close_lane(c);
  const int mem = static_cast<int>(memfd_create("tavrel-lane", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  const int req = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int rep[2] = {-1, -1};
  void* area = MAP_FAILED;
  // Sealed before the client sees it: it cannot be shrunk under the server.
  if (mem >= 0 && req >= 0 && pipe2(rep, O_CLOEXEC) == 0 && fcntl(rep[1], F_SETFL, O_NONBLOCK) == 0 &&
      ftruncate(mem, static_cast<off_t>(kLaneBytes)) == 0 &&
      fcntl(mem, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
    area = mmap(nullptr, kLaneBytes, PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0);
  if (area == MAP_FAILED) {
    for (int fd : {mem, req, rep[0], rep[1]})
      if (fd >= 0) ::close(fd);
    reply(c, -ENOMEM);
    return;
  }
  const int fds[3] = {mem, req, rep[0]};
  reply(c, 0, nullptr, nullptr, 0, fds, 3);
  ::close(mem);
  c.lane = static_cast<LaneArea*>(area);
  c.lane_req = req;
  c.lane_rep = rep[1];
  // The server keeps a read end too: a reply written after the client has
  // gone (or closed its end) lands in the pipe instead of raising SIGPIPE
  // in the twin. One reply at a time fits in the pipe.
  c.lane_rep_read = rep[0];
}

}  // namespace bridge
