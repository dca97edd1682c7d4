// The VFS as character devices see it, and the device manager's /dev.
//
// Nodes: "/dev/<name>" character nodes made and removed by the device
// manager when class devices come and go.
//
// Open files: vfs_open finds the node, the cdev that serves its number and
// takes a reference on the cdev's module for as long as the file is open
// (so that the module cannot be unloaded meanwhile); the driver's open runs
// last and a failing open undoes everything. A file is counted (fget/fput);
// the last fput runs the driver's release and drops the module reference.
// Every driver operation runs under the driver's module.
//
// ioctl: the requests the VFS answers itself come first (FIONBIO, FIOASYNC,
// FIOCLEX/FIONCLEX, FIOQSIZE), then the driver's unlocked_ioctl or, without
// one, its locked ioctl. -ENOTTY when the driver has neither; a driver's
// -ENOIOCTLCMD ("not mine") becomes -EINVAL from unlocked_ioctl as in this
// kernel, and -ENOTTY from the locked ioctl, so that the kernel-internal
// number never reaches user space.
//
// poll: every item is polled with a table that queues the task on each wait
// queue the driver names (first pass only; once an item is ready the
// rest are not queued); with nothing ready the task sleeps interruptibly
// until a wake-up, a signal or the timeout, then polls again. The timeout
// ends at the first tick at or after its deadline. A signal ends the call
// with -EINTR. Every wait entry is removed before returning.
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/module.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/uaccess.h>
#include <kernel/core.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace kernel {
cdev* chrdev_lookup(ksim_dev_t devt);  // chrdev.cpp
int devnode_add(const char* name, ksim_dev_t devt);
void devnode_remove(const char* name);
}  // namespace kernel

struct poll_table_struct {
  struct Entry {
    wait_queue_head_t* wq;
    wait_queue_t wait;
  };
  std::vector<std::unique_ptr<Entry>> entries;
  task_struct* task = nullptr;
};

namespace {

constexpr unsigned NODE_MODE = S_IFCHR | 0660;
constexpr size_t MAX_RW_COUNT = INT_MAX & ~size_t(4095);
constexpr unsigned SETFL_MASK = O_NONBLOCK | O_APPEND | O_ASYNC;
constexpr unsigned FIOQSIZE_CMD = 0x5460;
constexpr unsigned DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
constexpr size_t POLL_ENTRIES_MAX = 4096;

struct OpenFile {
  file f;
  inode ino;
  int refs = 1;
  ::module* owner = nullptr;  // holds a reference while open
};

struct VfsState {
  std::map<std::string, ksim_dev_t> nodes;                                    // by path
  std::function<void(const std::string&, ksim_dev_t, unsigned, bool)> watch;  // of nodes made and removed
  std::unordered_map<file*, std::unique_ptr<OpenFile>> files;
  OpenFile* rec(file* f) {
    auto it = files.find(f);
    return it == files.end() ? nullptr : it->second.get();
  }
  void drop(OpenFile* o) { files.erase(&o->f); }
};
VfsState& vs() { return kernel::state<VfsState>(); }

OpenFile* checked(file* f, const char* op) {
  OpenFile* o = vs().rec(f);
  if (!o) kernel::bug("bad file", "%s on a file that is not open", op);
  return o;
}

void table_add(file*, wait_queue_head_t* wq, poll_table* p) {
  if (p->entries.size() >= POLL_ENTRIES_MAX) return;
  auto e = std::make_unique<poll_table_struct::Entry>();
  e->wq = wq;
  init_waitqueue_entry(&e->wait, p->task);
  add_wait_queue(wq, &e->wait);
  p->entries.push_back(std::move(e));
}

}  // namespace

// ---- device manager ----

int kernel::devnode_add(const char* name, ksim_dev_t devt) {
  std::string path = std::string("/dev/") + name;
  auto [it, fresh] = vs().nodes.emplace(path, devt);
  if (fresh && vs().watch) vs().watch(path, devt, NODE_MODE, true);
  return fresh ? 0 : -EEXIST;
}

void kernel::devnode_remove(const char* name) {
  auto it = vs().nodes.find(std::string("/dev/") + name);
  if (it == vs().nodes.end()) return;
  const std::string path = it->first;
  const ksim_dev_t devt = it->second;
  vs().nodes.erase(it);
  if (vs().watch) vs().watch(path, devt, NODE_MODE, false);
}

void kernel::set_devnode_watch(std::function<void(const std::string&, ksim_dev_t, unsigned, bool)> fn) {
  vs().watch = std::move(fn);
}

bool kernel::vfs_stat(const char* path, NodeInfo* out) {
  auto& n = vs().nodes;
  auto it = n.find(path ? path : "");
  if (it == n.end()) return false;
  if (out) *out = NodeInfo{it->first, it->second, NODE_MODE};
  return true;
}

std::vector<kernel::NodeInfo> kernel::dev_nodes() {
  std::vector<NodeInfo> out;
  for (const auto& [path, devt] : vs().nodes) out.push_back(NodeInfo{path, devt, NODE_MODE});
  return out;
}

// ---- open files ----

file* kernel::vfs_open(const char* path, int flags, int* err) {
  int dummy;
  if (!err) err = &dummy;
  NodeInfo node;
  if (!vfs_stat(path, &node)) {
    *err = -ENOENT;
    return nullptr;
  }
  cdev* c = chrdev_lookup(node.devt);
  if (!c) {
    *err = -ENXIO;
    return nullptr;
  }
  ::module* owner = c->owner ? c->owner : (c->ops ? c->ops->owner : nullptr);
  if (!c->ops || !try_module_get(owner)) {
    *err = -ENXIO;
    return nullptr;
  }
  VfsState& s = vs();
  auto o = std::make_unique<OpenFile>();
  o->owner = owner;
  o->ino.i_rdev = node.devt;
  o->ino.i_cdev = c;
  o->ino.i_mode = NODE_MODE;
  o->f.f_op = c->ops;
  o->f.f_flags = unsigned(flags);
  o->f.f_mode = unsigned(flags + 1) & O_ACCMODE;  // O_RDONLY -> FMODE_READ, ...
  o->f.f_inode = &o->ino;
  file* f = &o->f;
  OpenFile* raw = o.get();
  s.files.emplace(f, std::move(o));
  if (f->f_op->open) {
    int ret;
    {
      ModuleScope scope(owner);
      ret = f->f_op->open(&raw->ino, f);
    }
    if (ret) {
      vs().drop(raw);
      module_put(owner);
      *err = ret;
      return nullptr;
    }
  }
  *err = 0;
  return f;
}

void kernel::fget(file* f) {
  if (OpenFile* o = checked(f, "fget")) ++o->refs;
}

void kernel::fput(file* f) {
  OpenFile* o = checked(f, "fput");
  if (!o || --o->refs > 0) return;
  if (f->f_op && f->f_op->release) {
    ModuleScope scope(o->owner);
    f->f_op->release(&o->ino, f);
  }
  ::module* owner = o->owner;
  vs().drop(o);
  module_put(owner);
}

long kernel::vfs_read(file* f, user_ptr<char> buf, size_t n) {
  OpenFile* o = checked(f, "read");
  if (!o) return -EBADF;
  if (!(f->f_mode & FMODE_READ)) return -EBADF;
  if (!f->f_op || !f->f_op->read) return -EINVAL;
  if (!access_ok(VERIFY_WRITE, buf, n)) return -EFAULT;
  if (ssize_t(n) < 0) return -EINVAL;
  if (n > MAX_RW_COUNT) n = MAX_RW_COUNT;
  ModuleScope scope(o->owner);
  return f->f_op->read(f, buf, n, &f->f_pos);
}

long kernel::vfs_write(file* f, user_ptr<const char> buf, size_t n) {
  OpenFile* o = checked(f, "write");
  if (!o) return -EBADF;
  if (!(f->f_mode & FMODE_WRITE)) return -EBADF;
  if (!f->f_op || !f->f_op->write) return -EINVAL;
  if (!access_ok(VERIFY_READ, buf, n)) return -EFAULT;
  if (ssize_t(n) < 0) return -EINVAL;
  if (n > MAX_RW_COUNT) n = MAX_RW_COUNT;
  ModuleScope scope(o->owner);
  return f->f_op->write(f, buf, n, &f->f_pos);
}

long kernel::vfs_ioctl(file* f, unsigned cmd, unsigned long arg) {
  OpenFile* o = checked(f, "ioctl");
  if (!o) return -EBADF;
  switch (cmd) {
    case FIOCLEX:
    case FIONCLEX: return 0;  // close-on-exec belongs to the descriptor table
    case FIONBIO: {
      int on;
      if (copy_from_user(&on, user_ptr<const void>(arg), sizeof on)) return -EFAULT;
      if (on) f->f_flags |= O_NONBLOCK;
      else f->f_flags &= ~unsigned(O_NONBLOCK);
      return 0;
    }
    case FIOASYNC: {
      int on;
      if (copy_from_user(&on, user_ptr<const void>(arg), sizeof on)) return -EFAULT;
      const unsigned want = on ? unsigned(O_ASYNC) : 0u;
      // No driver here has a fasync operation: a change cannot be made.
      return ((want ^ f->f_flags) & O_ASYNC) ? -ENOTTY : 0;
    }
    case FIOQSIZE_CMD: return -ENOTTY;  // only for directories, regular files and links
    default: break;
  }
  if (!f->f_op) return -ENOTTY;
  ModuleScope scope(o->owner);
  if (f->f_op->unlocked_ioctl) {
    const long ret = f->f_op->unlocked_ioctl(f, cmd, arg);
    return ret == -ENOIOCTLCMD ? -EINVAL : ret;
  }
  if (f->f_op->ioctl) {
    const int ret = f->f_op->ioctl(f->f_inode, f, cmd, arg);
    return ret == -ENOIOCTLCMD ? -ENOTTY : ret;
  }
  return -ENOTTY;
}

int kernel::vfs_fcntl_setfl(file* f, unsigned flags) {
  if (!checked(f, "fcntl")) return -EBADF;
  f->f_flags = (flags & SETFL_MASK) | (f->f_flags & ~SETFL_MASK);
  return 0;
}

void poll_wait(struct file* filp, wait_queue_head_t* wq, poll_table* p) {
  if (p && wq) table_add(filp, wq, p);
}

int kernel::vfs_poll(PollItem* items, unsigned n, long timeout_ms) {
  poll_table_struct table;
  table.task = ksim_current();
  poll_table* pt = &table;
  long remaining = 0;  // in ticks, once the first pass has found nothing
  if (timeout_ms < 0) {
    remaining = MAX_SCHEDULE_TIMEOUT;
  } else if (timeout_ms > 0) {
    const twin::ns_t deadline = K().now() + twin::ns_t(timeout_ms) * twin::NS_PER_MS;
    const twin::ns_t end_tick = (deadline + twin::TICK_NS - 1) / twin::TICK_NS;
    const twin::ns_t now_tick = K().now() / twin::TICK_NS;
    remaining = long(std::min<twin::ns_t>(end_tick - now_tick, MAX_SCHEDULE_TIMEOUT - 1));
    if (remaining < 1) remaining = 1;
  }
  int count = 0;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    for (unsigned i = 0; i < n; ++i) {
      PollItem& it = items[i];
      unsigned mask = POLLNVAL;
      if (it.f && vs().rec(it.f)) {
        mask = DEFAULT_POLLMASK;
        if (it.f->f_op && it.f->f_op->poll) {
          ModuleScope scope(vs().rec(it.f)->owner);
          mask = it.f->f_op->poll(it.f, pt);
        }
        mask &= unsigned(u16(it.events)) | POLLERR | POLLHUP;
      }
      it.revents = short(mask);
      if (mask) {
        ++count;
        pt = nullptr;
      }
    }
    pt = nullptr;
    if (!count && signal_pending(ksim_current())) count = -EINTR;
    if (count || remaining == 0) break;
    remaining = schedule_timeout(remaining);
  }
  set_current_state(TASK_RUNNING);
  for (auto& e : table.entries) remove_wait_queue(e->wq, &e->wait);
  return count;
}
