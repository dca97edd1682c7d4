// Simulated user processes: a task, user memory, a file table; system calls
// run as the task on the board's CPU.
#include "impl.h"

#include <linux/errno.h>
#include <linux/fs.h>

#include <csignal>
#include <stdexcept>

using kernel::KI;

namespace twin {

bool Process::Call::done() const { return st && st->done; }
long Process::Call::result() const { return st ? st->result : -EINVAL; }

bool Process::Call::wait(ns_t max_ns) {
  if (!st) return false;
  auto s = st;
  Kernel* k = Kernel::current();
  if (!k) return false;
  return k->run_until([s] { return s->done; }, max_ns);
}

Process::Process(Kernel& k, int pid, std::string name, std::unique_ptr<UserMemory> mem)
    : k_(k), pid_(pid), name_(std::move(name)), mem_(std::move(mem)) {
  if (!mem_) mem_ = std::make_unique<PagedUserMemory>();
  task_ = new task_struct();
  task_->pid = pid_;
  task_->comm = name_.substr(0, 15);
  task_->proc = this;
  task_->state = TASK_INTERRUPTIBLE;  // in user mode; gets its stack when it first runs
}

Process::~Process() {
  if (task_) {
    // Only reached through Kernel teardown, which stops the task first.
    kernel::stop_task(task_);
    delete task_;
  }
}

PagedUserMemory& Process::paged() {
  auto* p = dynamic_cast<PagedUserMemory*>(mem_.get());
  if (!p) throw std::logic_error("process memory is not simulated");
  return *p;
}

std::uint64_t Process::alloc(std::size_t n, int prot) { return paged().map(n, prot); }

std::uint64_t Process::put(const void* data, std::size_t n) {
  const std::uint64_t a = alloc(n);
  if (n) paged().poke(a, data, n);
  return a;
}

std::vector<std::uint8_t> Process::get(std::uint64_t addr, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n) paged().peek(addr, out.data(), n);
  return out;
}

Process::Call Process::start(std::function<long()> fn) {
  Call c;
  c.st = std::make_shared<Call::State>();
  auto& I = k_.impl();
  if (exited_ || !task_ || task_->call || task_->work || I.halted) {
    c.st->done = true;
    c.st->result = exited_ ? -ESRCH : (I.halted ? -EIO : -EAGAIN);
    return c;
  }
  task_->work = std::move(fn);
  task_->call = c.st;
  I.wake(task_);
  return c;
}

long Process::call(std::function<long()> fn, ns_t max_ns) {
  Call c = start(std::move(fn));
  if (!c.wait(max_ns)) return -ETIMEDOUT;
  return c.result();
}

namespace {
long with_file(const Process* p, int fd, const std::function<long(file*)>& fn) {
  file* f = p->fget(fd);
  if (!f) return -EBADF;
  return fn(f);
}
}  // namespace

int Process::install(file* f) {
  for (std::size_t i = 0; i < fds_.size(); ++i) {
    if (!fds_[i]) {
      fds_[i] = f;
      return static_cast<int>(i);
    }
  }
  if (fds_.size() >= 1024) return -EMFILE;
  fds_.push_back(f);
  return static_cast<int>(fds_.size() - 1);
}

file* Process::fget(int fd) const {
  if (fd < 0 || static_cast<std::size_t>(fd) >= fds_.size()) return nullptr;
  return fds_[static_cast<std::size_t>(fd)];
}

int Process::fd_count() const {
  int n = 0;
  for (auto* f : fds_) n += f != nullptr;
  return n;
}

std::vector<int> Process::open_fds() const {
  std::vector<int> out;
  for (std::size_t i = 0; i < fds_.size(); ++i)
    if (fds_[i]) out.push_back(static_cast<int>(i));
  return out;
}

int Process::open(const std::string& path, int flags) {
  return static_cast<int>(call([this, path, flags]() -> long {
    int err = 0;
    file* f = kernel::vfs_open(path.c_str(), flags, &err);
    if (!f) return err;
    const int fd = install(f);
    if (fd < 0) kernel::fput(f);
    return fd;
  }));
}

int Process::close(int fd) {
  return static_cast<int>(call([this, fd]() -> long {
    file* f = fget(fd);
    if (!f) return -EBADF;
    fds_[static_cast<std::size_t>(fd)] = nullptr;
    kernel::fput(f);
    return 0;
  }));
}

Process::Call Process::read_async(int fd, std::uint64_t buf, std::size_t n) {
  return start([this, fd, buf, n] {
    return with_file(this, fd, [&](file* f) { return kernel::vfs_read(f, user_ptr<char>(buf), n); });
  });
}

Process::Call Process::write_async(int fd, std::uint64_t buf, std::size_t n) {
  return start([this, fd, buf, n] {
    return with_file(this, fd, [&](file* f) { return kernel::vfs_write(f, user_ptr<const char>(buf), n); });
  });
}

Process::Call Process::ioctl_async(int fd, unsigned cmd, unsigned long arg) {
  return start(
      [this, fd, cmd, arg] { return with_file(this, fd, [&](file* f) { return kernel::vfs_ioctl(f, cmd, arg); }); });
}

Process::Call Process::poll_async(std::shared_ptr<std::vector<PollFd>> fds, int timeout_ms) {
  return start([this, fds, timeout_ms]() -> long {
    std::vector<kernel::PollItem> items;
    for (auto& p : *fds) {
      file* f = fget(p.fd);
      if (!f) return -EBADF;
      items.push_back({f, p.events, 0});
    }
    const int r = kernel::vfs_poll(items.data(), static_cast<unsigned>(items.size()), timeout_ms);
    for (std::size_t i = 0; i < items.size(); ++i) (*fds)[i].revents = items[i].revents;
    return r;
  });
}

long Process::read(int fd, std::uint64_t buf, std::size_t n) {
  Call c = read_async(fd, buf, n);
  return c.wait() ? c.result() : -ETIMEDOUT;
}

long Process::write(int fd, std::uint64_t buf, std::size_t n) {
  Call c = write_async(fd, buf, n);
  return c.wait() ? c.result() : -ETIMEDOUT;
}

long Process::write(int fd, const std::string& data) { return write(fd, put(data), data.size()); }

long Process::ioctl(int fd, unsigned cmd, unsigned long arg) {
  Call c = ioctl_async(fd, cmd, arg);
  return c.wait() ? c.result() : -ETIMEDOUT;
}

int Process::poll(std::vector<PollFd>& fds, int timeout_ms) {
  auto shared = std::make_shared<std::vector<PollFd>>(fds);
  Call c = poll_async(shared, timeout_ms);
  if (!c.wait()) return -ETIMEDOUT;
  fds = *shared;
  return static_cast<int>(c.result());
}

int Process::fcntl_setfl(int fd, int flags) {
  return static_cast<int>(call([this, fd, flags] {
    return with_file(
        this, fd, [&](file* f) { return static_cast<long>(kernel::vfs_fcntl_setfl(f, static_cast<unsigned>(flags))); });
  }));
}

int Process::dup(int fd) {
  return static_cast<int>(call([this, fd]() -> long {
    file* f = fget(fd);
    if (!f) return -EBADF;
    kernel::fget(f);
    const int nfd = install(f);
    if (nfd < 0) kernel::fput(f);
    return nfd;
  }));
}

void Process::kill(int sig) {
  if (!task_ || sig <= 0 || sig >= 64) return;
  task_->sigpending |= 1ull << sig;
  if (task_->state == TASK_INTERRUPTIBLE && (task_->work || task_->call || task_ == k_.impl().current))
    k_.impl().wake(task_);
}

void Process::exit() {
  if (exited_ || !task_) return;
  // A fatal signal ends an interruptible sleep; then the files are closed,
  // as do_exit does.
  if (task_->call) {
    kill(SIGKILL);
    auto st = task_->call;
    k_.run_until([st] { return st->done; });
  }
  call([this]() -> long {
    for (auto& f : fds_) {
      if (f) {
        file* g = f;
        f = nullptr;
        kernel::fput(g);
      }
    }
    return 0;
  });
  exited_ = true;
}

}  // namespace twin
