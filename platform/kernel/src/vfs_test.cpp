// Opening device nodes, release at the last close with the module's
// reference count, read/write access modes, the ioctls the VFS answers and
// poll.
#include <gtest/gtest.h>

#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/uaccess.h>
#include <kernel/core.h>
#include <twin/kernel.h>
#include <twin/process.h>

#include <csignal>
#include <string>
#include <vector>

#include "ktest.h"

// A small character-device module: one node "/dev/ktv0".
namespace ktest_vfs {
MODULE_DEFINE(ktest_vfs);

ksim_dev_t base;
cdev chr;
class_* cls;
int opens, releases;
int open_result;
bool readable;
wait_queue_head_t wq;
unsigned last_minor;
::module* op_module;

int kv_open(inode* ino, file* f) {
  op_module = kernel::current_module();
  if (open_result) return open_result;
  ++opens;
  f->private_data = &chr;
  return 0;
}
int kv_release(inode*, file* f) {
  ++releases;
  op_module = kernel::current_module();
  return 0;
}
// Returns 1 when the file is non-blocking, 0 otherwise.
ssize_t kv_read(file* f, user_ptr<char>, size_t, loff_t*) { return (f->f_flags & O_NONBLOCK) ? 1 : 0; }
int kv_ioctl(inode* ino, file* f, unsigned cmd, unsigned long arg) {
  last_minor = iminor(ino);
  if (cmd == 99) return -ENOIOCTLCMD;
  return int(cmd + 1000);
}
unsigned kv_poll(file* f, poll_table* pt) {
  poll_wait(f, &wq, pt);
  return readable ? (POLLIN | POLLRDNORM) : 0;
}
const file_operations kv_fops = [] {
  file_operations o;
  o.owner = THIS_MODULE;
  o.open = kv_open;
  o.release = kv_release;
  o.read = kv_read;
  o.ioctl = kv_ioctl;
  o.poll = kv_poll;
  return o;
}();

int kv_init() {
  opens = releases = open_result = 0;
  readable = false;
  init_waitqueue_head(&wq);
  int err = alloc_chrdev_region(&base, 0, 1, "ktv");
  if (err) return err;
  cls = class_create(THIS_MODULE, "ktv");
  cdev_init(&chr, &kv_fops);
  chr.owner = THIS_MODULE;
  cdev_add(&chr, base, 1);
  device_create(cls, nullptr, base, nullptr, "ktv%d", 0);
  return 0;
}
void kv_exit() {
  device_destroy(cls, base);
  cdev_del(&chr);
  class_destroy(cls);
  unregister_chrdev_region(base, 1);
}
module_init(kv_init);
module_exit(kv_exit);
}  // namespace ktest_vfs

namespace {
using namespace ktest_vfs;

class VfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, p.call([] { return long(kernel::load_module("ktest_vfs", {}, nullptr)); }));
  }
  int refcount() {
    for (const auto& m : kernel::loaded_modules())
      if (m.name == "ktest_vfs") return m.refcount;
    return -1;
  }
  int rmmod() {
    std::string err;
    return int(p.call([&] { return long(kernel::unload_module("ktest_vfs", &err)); }));
  }
  ktest::KernelReports reports;  // before the board: it outlives it
  twin::Kernel k;
  twin::Process& p = k.spawn("test");
};

TEST_F(VfsTest, ReleaseAtLastCloseAndNoUnloadWhileOpen) {
  const int a = p.open("/dev/ktv0", O_RDWR);
  const int b = p.open("/dev/ktv0", O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const int c = p.dup(a);
  ASSERT_GE(c, 0);
  EXPECT_EQ(2, opens);
  EXPECT_EQ(2, refcount());  // one per open file, not per descriptor
  EXPECT_EQ(&ktest_vfs::__this_module, op_module);
  EXPECT_EQ(-EBUSY, rmmod());
  EXPECT_EQ(0, p.close(a));
  EXPECT_EQ(0, releases);  // c still refers to the file
  EXPECT_EQ(0, p.close(b));
  EXPECT_EQ(1, releases);
  EXPECT_EQ(-EBUSY, rmmod());
  EXPECT_EQ(0, p.close(c));
  EXPECT_EQ(2, releases);
  EXPECT_EQ(0, refcount());
  EXPECT_EQ(0, rmmod());
  EXPECT_TRUE(k.dev_nodes().empty());
  EXPECT_EQ(-ENOENT, p.open("/dev/ktv0", O_RDWR));
}

TEST_F(VfsTest, FailedOpensUndoEverything) {
  EXPECT_EQ(-ENOENT, p.open("/dev/nothing", O_RDWR));
  open_result = -EIO;
  EXPECT_EQ(-EIO, p.open("/dev/ktv0", O_RDWR));
  EXPECT_EQ(0, refcount());
  EXPECT_EQ(0, releases);
  open_result = 0;
  // A node whose number has no cdev.
  p.call([] {
    cdev_del(&chr);
    return 0L;
  });
  EXPECT_EQ(-ENXIO, p.open("/dev/ktv0", O_RDWR));
  EXPECT_EQ(0, refcount());
  p.call([] { return long(cdev_add(&chr, base, 1)); });
  EXPECT_EQ(0, p.fd_count());
}

TEST_F(VfsTest, AccessModesAndMissingOperations) {
  const int wo = p.open("/dev/ktv0", O_WRONLY);
  const int ro = p.open("/dev/ktv0", O_RDONLY);
  const u64 buf = p.alloc(16);
  EXPECT_EQ(-EBADF, p.read(wo, buf, 4));
  EXPECT_EQ(0, p.read(ro, buf, 4));
  EXPECT_EQ(-EBADF, p.write(ro, buf, 4));
  EXPECT_EQ(-EINVAL, p.write(wo, buf, 4));           // the driver has no write
  EXPECT_EQ(-EFAULT, p.read(ro, 0xC0000000ull, 4));  // not a user address
  p.close(wo);
  p.close(ro);
}

TEST_F(VfsTest, IoctlsTheVfsAnswersThenTheDriversLockedIoctl) {
  const int fd = p.open("/dev/ktv0", O_RDONLY);
  const u64 buf = p.alloc(16);
  const u64 one = p.put("\1\0\0\0", 4);
  const u64 zero = p.put("\0\0\0\0", 4);
  EXPECT_EQ(0, p.read(fd, buf, 1));
  EXPECT_EQ(0, p.ioctl(fd, FIONBIO, one));
  EXPECT_EQ(1, p.read(fd, buf, 1));  // the driver sees O_NONBLOCK
  EXPECT_EQ(0, p.ioctl(fd, FIONBIO, zero));
  EXPECT_EQ(0, p.read(fd, buf, 1));
  struct Case {
    unsigned cmd;
    unsigned long arg;
    long result;
  };
  const Case cases[] = {
      {FIONBIO, 0x10, -EFAULT},  // unmapped user address
      {FIOCLEX, 0, 0},
      {FIONCLEX, 0, 0},
      {FIOASYNC, one, -ENOTTY},          // no fasync operation to turn it on
      {FIOASYNC, zero, 0},               // already off
      {FIONREAD, buf, FIONREAD + 1000},  // not the VFS's: the driver's
      {7, 0, 1007},
      {99, 0, -ENOTTY},  // the driver's "not mine"
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, p.ioctl(fd, c.cmd, c.arg)) << std::hex << c.cmd;
  EXPECT_EQ(MINOR(base), last_minor);
  // fcntl changes only the status flags.
  EXPECT_EQ(0, p.fcntl_setfl(fd, O_NONBLOCK | O_RDWR));
  EXPECT_EQ(1, p.read(fd, buf, 1));
  EXPECT_EQ(-EBADF, p.write(fd, buf, 1));
  p.close(fd);
}

TEST_F(VfsTest, PollSleepsUntilWokenOrTimedOutAndCleansUp) {
  const int fd = p.open("/dev/ktv0", O_RDONLY);
  // Times out at the first tick at or after the deadline.
  k.run_for(twin::ms(2));
  std::vector<twin::PollFd> fds{{fd, POLLIN, 0}};
  const twin::ns_t t0 = k.now();
  EXPECT_EQ(0, p.poll(fds, 12));
  EXPECT_EQ(twin::ms(15), k.now());
  EXPECT_EQ(0, fds[0].revents);
  EXPECT_EQ(twin::ms(2), t0);
  EXPECT_FALSE(waitqueue_active(&wq));
  // Woken by an event: ready, entries removed.
  k.events().after(twin::ms(7), [] {
    readable = true;
    wake_up_interruptible(&wq);
  });
  auto shared = std::make_shared<std::vector<twin::PollFd>>(fds);
  auto call = p.poll_async(shared, -1);
  k.run_for(twin::ms(1));
  EXPECT_TRUE(waitqueue_active(&wq));
  ASSERT_TRUE(call.wait(twin::sec(1)));
  EXPECT_EQ(1, call.result());
  EXPECT_EQ(POLLIN, (*shared)[0].revents);
  EXPECT_FALSE(waitqueue_active(&wq));
  // A zero timeout polls once.
  readable = false;
  EXPECT_EQ(0, p.poll(fds, 0));
  p.close(fd);
}

TEST_F(VfsTest, SignalEndsPollWithEintr) {
  twin::Process& q = k.spawn("sleeper");
  const int fd = q.open("/dev/ktv0", O_RDONLY);
  auto shared = std::make_shared<std::vector<twin::PollFd>>(std::vector<twin::PollFd>{{fd, POLLIN, 0}});
  auto call = q.poll_async(shared, 10000);
  k.run_for(twin::ms(50));
  EXPECT_FALSE(call.done());
  q.kill(SIGUSR1);
  ASSERT_TRUE(call.wait(twin::ms(10)));
  EXPECT_EQ(-EINTR, call.result());
  EXPECT_FALSE(waitqueue_active(&wq));
  q.close(fd);
}

}  // namespace
