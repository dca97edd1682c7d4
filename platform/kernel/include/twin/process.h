// A simulated user process: its task, user memory, open files and signals.
// System calls run as the process's task on the board's CPU: the synchronous
// forms run the board until the call returns, the asynchronous forms start a
// call and let the caller move time.
#pragma once
#include <twin/time.h>
#include <twin/usermem.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct task_struct;
struct file;

namespace twin {
class Kernel;

struct PollFd {
  int fd;
  short events;
  short revents;
};

class Process {
 public:
  // A system call in flight. done() once it has returned to user mode.
  class Call {
   public:
    bool done() const;
    long result() const;  // valid when done(); negative errno on failure
    // Runs the board until the call returns (or max_ns pass); returns done().
    bool wait(ns_t max_ns = -1);
    struct State;
    std::shared_ptr<State> st;
  };

  Process(Kernel& k, int pid, std::string name, std::unique_ptr<UserMemory> mem = nullptr);
  ~Process();
  Process(const Process&) = delete;

  int pid() const { return pid_; }
  const std::string& name() const { return name_; }
  task_struct* task() { return task_; }
  Kernel& kernel() { return k_; }

  // User memory (PagedUserMemory unless another was given).
  UserMemory& mem() { return *mem_; }
  PagedUserMemory& paged();
  std::uint64_t alloc(std::size_t n, int prot = PagedUserMemory::RW);
  std::uint64_t put(const void* data, std::size_t n);  // alloc + copy
  std::uint64_t put(const std::string& s) { return put(s.data(), s.size()); }
  std::vector<std::uint8_t> get(std::uint64_t addr, std::size_t n);

  // Runs fn as a system call of this process (in its task, process context).
  Call start(std::function<long()> fn);
  long call(std::function<long()> fn, ns_t max_ns = -1);  // start + wait

  // Synchronous system calls: results as the kernel returns them (negative
  // errno on failure); they run the board until the call returns.
  int open(const std::string& path, int flags);
  int close(int fd);
  long read(int fd, std::uint64_t buf, std::size_t n);
  long write(int fd, std::uint64_t buf, std::size_t n);
  long write(int fd, const std::string& data);
  long ioctl(int fd, unsigned cmd, unsigned long arg);
  int poll(std::vector<PollFd>& fds, int timeout_ms);
  int fcntl_setfl(int fd, int flags);
  int dup(int fd);
  // Asynchronous forms.
  Call read_async(int fd, std::uint64_t buf, std::size_t n);
  Call write_async(int fd, std::uint64_t buf, std::size_t n);
  Call ioctl_async(int fd, unsigned cmd, unsigned long arg);
  Call poll_async(std::shared_ptr<std::vector<PollFd>> fds, int timeout_ms);

  // Signals: a pending signal wakes an interruptible sleep (-ERESTARTSYS).
  void kill(int sig);
  // Ends the process: every open file is closed (release at last close).
  void exit();
  bool exited() const { return exited_; }

  // File table (shared with the bridge).
  int install(file* f);      // lowest free fd
  file* fget(int fd) const;  // no reference taken
  int fd_count() const;
  std::vector<int> open_fds() const;

 private:
  friend class Kernel;
  Kernel& k_;
  int pid_;
  std::string name_;
  std::unique_ptr<UserMemory> mem_;
  task_struct* task_ = nullptr;
  std::vector<file*> fds_;
  bool exited_ = false;
};
}  // namespace twin
