// Real host programs on a booted board through the device bridge: the
// serial test tools, shell and Python clients, fork/exec/kill/signals,
// board time, board paths, syslog, sync and reboot.
//
// Virtual time is what the assertions look at; the grace period is long,
// so a program is never left behind by the clock and the runs repeat
// exactly whatever the machine's load. The grace test runs with a short
// one, the clock tests with none, on a loaded host.
// C++ headers first: the kernel's include directory shadows <linux/types.h>,
// which <sys/stat.h> reaches.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/host.h"
#include "tests/support/testing.h"
#include "bridge/server/programs.h"
#include "bridge/server/server.h"
#include "drivers/fpga_uart/fpga_uart.h"
#include "hw/fpga/uart.h"
#include "world/serial.h"

#include <kernel/core.h>

namespace {
namespace fs = std::filesystem;
using bridge::Program;

constexpr const char* kPython = "/usr/bin/python3";

const std::string kPortList =
    "0:FPGA_Tavrel00\n1:FPGA_Tavrel01\n2:FPGA_Tavrel02\n3:FPGA_Tavrel03\n"
    "4:FPGA_Tavrel04\n5:FPGA_Tavrel05\n6:FPGA_Tavrel06\n7:FPGA_Tavrel07\n";
const std::string kMenu =
    "1: 9600,8,0,1  2: 115200,8,1,1   3: 9600,5,0,1.5 \n"
    "4: 115200,7,2,1 5: 115200,6,0,2\n"
    "6: 14400,8,0,1\n7: 19200,8,0,1\n8: 38400,8,0,1\n9: 56000,8,0,1\n10: 57600,8,0,1\n";
const std::string kPortPrompt = "please input the open serial:";
const std::string kSetPrompt = "please input the serial setting:";

class BridgeTest : public board::testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    ASSERT_EQ(insmod("FPGA_Tavrel_uart"), 0);
    root_ = fs::temp_directory_path() / ("bridge-test-" + std::to_string(getpid()) + "-" + test_name());
    fs::remove_all(root_);
    bridge::ServerOptions o;
    o.root = root_.string();
    o.grace_wall_ns = grace_wall_ns();
    server_ = std::make_unique<bridge::Server>(kernel(), o);
    progs_ = std::make_unique<bridge::Programs>(*server_);
  }
  void TearDown() override {
    progs_.reset();
    server_.reset();
    BoardTest::TearDown();
    fs::remove_all(root_);
  }
  // Long enough never to leave a program behind.
  virtual std::int64_t grace_wall_ns() const { return 30'000'000'000; }
  static std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  pid_t spawn_prog(const std::vector<std::string>& argv, const std::optional<std::string>& input = std::nullopt) {
    std::string err;
    pid_t pid = progs_->start(argv, input, &err);
    EXPECT_GT(pid, 0) << err;
    return pid;
  }
  // Runs a program to its end (at most a minute of board time).
  const Program& run_prog(const std::vector<std::string>& argv,
                          const std::optional<std::string>& input = std::nullopt) {
    pid_t pid = spawn_prog(argv, input);
    EXPECT_TRUE(progs_->wait(pid, twin::sec(60))) << "still running: " << argv[0];
    return *progs_->find(pid);
  }
  const Program& python(const std::string& code) { return run_prog({kPython, "-c", code}); }
  // Serves the board until program `pid` is blocked in the board in `op`.
  bool blocked_in(pid_t pid, const std::string& op) {
    return server_->run_until(
        [&] {
          for (const auto& c : server_->clients())
            if (c.pid == pid && c.inside && c.op == op) return true;
          return false;
        },
        twin::sec(60));
  }
  world::SerialPeer& peer(unsigned n) { return board().serial().peer(n); }
  // Sets a port's line to 115200 8N1 from the console (a port never
  // configured since load has divisor 0 and neither sends nor receives).
  void configure(unsigned port) {
    int fd = open("/dev/FPGA_Tavrel0" + std::to_string(port), O_RDWR);
    ASSERT_GE(fd, 0);
    const fpga_uart::FPGA_uart line{115200, 8, 0, 1, 0};
    const auto* p = reinterpret_cast<const std::uint8_t*>(&line);
    std::vector<std::uint8_t> rec(p, p + sizeof line);
    ASSERT_EQ(ioctl_buf(fd, fpga_uart::FPGA_IOCTL_SET_LINE, &rec), 0);
    ASSERT_EQ(close(fd), 0);
  }
  std::string out(pid_t pid) {
    progs_->pump();
    return progs_->find(pid)->output;
  }

  fs::path root_;
  std::unique_ptr<bridge::Server> server_;
  std::unique_ptr<bridge::Programs> progs_;
};

// ------------------------------------------------------ the test tools ---

struct ToolCase {
  const char* input;
  std::string printed;  // after the menu and the second prompt
  bool accepted;        // the tool goes on into its loop
};

// A host descriptor joins the board loop with a callback; while its hold
// says so the clock waits for its far end; unwatched, it is left alone.
TEST_F(BridgeTest, WatchedDescriptorsJoinTheLoop) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  std::string got;
  std::int64_t hold_ns = 0;
  const int id = server_->watch(
      p[0], POLLIN,
      [&](short) {
        char b[16];
        const ssize_t n = ::read(p[0], b, sizeof b);
        if (n > 0) got.append(b, static_cast<std::size_t>(n));
      },
      [&] { return hold_ns; });
  ASSERT_EQ(::write(p[1], "ab", 2), 2);
  const twin::ns_t t0 = now();
  server_->run_for(twin::ms(5));
  EXPECT_EQ(got, "ab");
  EXPECT_EQ(now(), t0 + twin::ms(5));
  hold_ns = 60'000'000'000;
  EXPECT_FALSE(server_->time_may_advance());
  hold_ns = 0;
  EXPECT_TRUE(server_->time_may_advance());
  server_->unwatch(id);
  ASSERT_EQ(::write(p[1], "c", 1), 1);
  server_->run_for(twin::ms(1));
  EXPECT_EQ(got, "ab");
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(BridgeTest, ToolsSettingsTable) {
  const ToolCase cases[] = {
      {"0\n3\n", "9600,5,0,32\n", true},
      {"0\n0\n", "115200,8,0,1\n", true},
      {"0\n11\n", "115200,8,0,1\n", true},
      {"0\n4\n", "115200,7,2,1\n", true},
      {"0\n9\n", "56000,8,0,1\nCall cmd IOCPRINT fail\n", false},
  };
  for (const char* tool : {"uart_read_test", "uart_write_test"}) {
    for (const auto& tc : cases) {
      const std::size_t mark = log_mark();
      SCOPED_TRACE(std::string(tool) + " input " + tc.input);
      pid_t pid = spawn_prog({tool}, std::string(tc.input));
      const std::string head = kPortList + kPortPrompt + kMenu + kSetPrompt + tc.printed;
      if (tc.accepted) {
        server_->run_for(twin::ms(700));  // the configuration's six pauses
        EXPECT_EQ(out(pid).substr(0, head.size()), head);
        EXPECT_FALSE(progs_->find(pid)->exited);
        if (std::string(tc.input) == "0\n3\n") {
          // 5 data bits with one and a half stop bits on the line.
          EXPECT_EQ(board().uart(0).regs().lcr, 0x04);
        }
        ASSERT_EQ(progs_->signal(pid, SIGKILL), 0);
        progs_->wait(pid);
      } else {
        ASSERT_TRUE(progs_->wait(pid, twin::sec(10)));
        EXPECT_EQ(out(pid), head);
        EXPECT_EQ(progs_->find(pid)->state(), "exit status 255");
        std::string log;
        for (const auto& l : log_since(mark)) log += l;
        EXPECT_EQ((log + kernel().log().partial()).find("invalid baud rate."), 0u) << log;
      }
    }
  }
}

TEST_F(BridgeTest, ToolsPortThatCannotBeOpened) {
  // Out of the table, not a number, and a port whose module is gone.
  for (const char* input : {"8\n1\n", "-1\n1\n", "x\n"}) {
    SCOPED_TRACE(input);
    const Program& p = run_prog({"uart_read_test"}, std::string(input));
    const std::string choice = std::string(input) == "x\n" ? "115200,8,0,1\n" : "9600,8,0,1\n";
    EXPECT_EQ(p.output, kPortList + kPortPrompt + "Cannot Open Serial Port !\n: No such file or directory\n" + kMenu +
                            kSetPrompt + choice + "Call cmd IOCPRINT fail\n");
    EXPECT_EQ(p.state(), "exit status 255");
  }
  ASSERT_EQ(rmmod("FPGA_Tavrel_uart"), 0);
  const Program& p = run_prog({"uart_write_test"}, std::string("2\n1\n"));
  EXPECT_NE(p.output.find("Cannot Open Serial Port !\n: No such file or directory\n"), std::string::npos);
  EXPECT_EQ(p.exit_code(), 255);
}

TEST_F(BridgeTest, WriteToolSendsOncePerBoardSecond) {
  pid_t pid = spawn_prog({"uart_write_test"}, std::string("5\n10\n"));
  server_->run_for(twin::ms(3500));
  const auto& rx = peer(5).received();
  ASSERT_GE(rx.size(), 9u);
  EXPECT_EQ(peer(5).received_text().substr(0, 9), "123123123");
  // Each "123" starts one board second after the one before.
  for (std::size_t i = 3; i + 2 < rx.size(); i += 3) EXPECT_NEAR(double(rx[i].time_ns - rx[i - 3].time_ns), 1e9, 2e7);
  std::string o = out(pid);
  std::size_t tail = o.rfind(kSetPrompt + "57600,8,0,1\n");
  ASSERT_NE(tail, std::string::npos);
  std::string loop = o.substr(tail + kSetPrompt.size() + 12);
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = loop.find("write success.\n", at)) != std::string::npos; at += 15) ++lines;
  EXPECT_EQ(lines, rx.size() / 3) << o << "\n" << peer(5).received_text();
  EXPECT_EQ(loop.size(), lines * 15);
}

TEST_F(BridgeTest, ReadToolBlocksUntilAByteArrives) {
  pid_t pid = spawn_prog({"uart_read_test"}, std::string("1\n1\n"));
  // While the program has not attached yet, the board's clock waits for it.
  EXPECT_FALSE(server_->time_may_advance());
  ASSERT_TRUE(blocked_in(pid, "read"));
  EXPECT_TRUE(server_->time_may_advance());
  const std::string before = out(pid);
  server_->run_for(twin::sec(2));
  EXPECT_EQ(out(pid), before);  // nothing printed while nothing came
  peer(1).send("A");
  peer(1).send(std::string_view("\0", 1));
  server_->run_for(twin::ms(100));
  EXPECT_EQ(out(pid), before + "A\n\n");
}

// -------------------------------------------------------- real clients ---

TEST_F(BridgeTest, ShellAndDdOnANode) {
  configure(0);
  configure(2);
  const Program& sh = run_prog({"/bin/sh", "-c", "printf abc > /dev/FPGA_Tavrel00 && echo done"});
  EXPECT_EQ(sh.output, "done\n");
  EXPECT_EQ(sh.exit_code(), 0);
  server_->run_for(twin::ms(10));
  EXPECT_EQ(peer(0).received_text(), "abc");

  pid_t dd = spawn_prog({"/bin/dd", "if=/dev/FPGA_Tavrel02", "bs=1", "count=3", "status=none"});
  ASSERT_TRUE(blocked_in(dd, "read"));
  peer(2).send("xyz");
  ASSERT_TRUE(progs_->wait(dd, twin::sec(5)));
  EXPECT_EQ(out(dd), "xyz");
  EXPECT_EQ(progs_->find(dd)->exit_code(), 0);
}

TEST_F(BridgeTest, PythonConfiguresAndReads) {
  // ioctl 1 with a packed record, FIONREAD, select, an O_NONBLOCK read on
  // an empty port, and bad user pointers for read and ioctl.
  pid_t pid = spawn_prog({kPython, "-c", R"(
import ctypes, errno, fcntl, os, select, struct, sys, termios
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open('/dev/FPGA_Tavrel03', os.O_RDWR)
fcntl.ioctl(fd, 1, struct.pack('<IBBBB', 115200, 7, 2, 1, 0))
try:
    fcntl.ioctl(fd, 1, struct.pack('<IBBBB', 56000, 8, 0, 1, 0)); print('refused? no')
except OSError as e: print('56000', errno.errorcode[e.errno])
fl = fcntl.fcntl(fd, fcntl.F_GETFL)
fcntl.fcntl(fd, fcntl.F_SETFL, fl | os.O_NONBLOCK)
try: os.read(fd, 1)
except BlockingIOError: print('EAGAIN')
fcntl.fcntl(fd, fcntl.F_SETFL, fl)
print('nonblock', bool(fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_NONBLOCK)); sys.stdout.flush()
r, _, _ = select.select([fd], [], [], 30)
n = struct.unpack('i', fcntl.ioctl(fd, termios.FIONREAD, b'\0\0\0\0'))[0]
print('ready', r == [fd], 'waiting', n, os.read(fd, 100))
print('read', libc.read(fd, ctypes.c_void_p(16), 1), errno.errorcode[ctypes.get_errno()])
print('ioctl', libc.ioctl(fd, 1, ctypes.c_void_p(16)), errno.errorcode[ctypes.get_errno()])
)"});
  ASSERT_TRUE(blocked_in(pid, "poll"));
  // The line word for 7 data bits, even parity.
  EXPECT_EQ(board().uart(3).regs().lcr, 0x1A);
  // The program runs as soon as the first byte is in: the second has not
  // arrived while it is outside the board (the clock waits for it).
  peer(3).send("hi");
  ASSERT_TRUE(progs_->wait(pid, twin::sec(10)));
  EXPECT_EQ(out(pid),
            "56000 EINVAL\nEAGAIN\nnonblock False\nready True waiting 1 b'h'\n"
            "read -1 EFAULT\nioctl -1 EFAULT\n");
}

// Reads by the lane: the bytes reach the buffer with the reply, and a buffer
// the process cannot take them in fails as the driver's own copy would
// (EFAULT, the bytes left in the port for the next read). A forked child
// gets a lane of its own; a program that closes the lane's descriptors
// (one by one, or a range) gets a new one.
TEST_F(BridgeTest, LaneReadsFailAsTheCopyWouldAndOutliveForkAndClosedDescriptors) {
  configure(2);
  peer(2).send("abcdefgh");
  server_->run_for(twin::ms(5));
  const std::uint64_t lane0 = server_->lane_requests(), staged0 = server_->staged_reads();
  const Program& p = python(R"(
import ctypes, errno, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
fd = os.open('/dev/FPGA_Tavrel02', os.O_RDWR)
def cread(addr, n):
    r = libc.read(fd, ctypes.c_void_p(addr), n)
    return str(r) if r >= 0 else errno.errorcode[ctypes.get_errno()]
def page(prot): return libc.mmap(None, 4096, prot, 0x22, -1, 0)
buf = ctypes.create_string_buffer(16)
print('rw', cread(ctypes.addressof(buf), 1), buf.raw[:1])
ro = page(1)
print('ro', cread(ro, 2), 'bad', cread(16, 2))
print('kept', os.read(fd, 2))
new = page(3)
print('new', cread(new, 1), ctypes.string_at(new, 1))
pid = os.fork()
if pid == 0:
    print('child', os.read(fd, 1)); sys.stdout.flush(); os._exit(0)
os.waitpid(pid, 0)
os.closerange(fd + 1, 1024)
print('after a range', os.read(fd, 1))
for n in range(fd + 1, 1024):
    try: os.close(n)
    except OSError: pass
print('after closes', os.read(fd, 2))
)");
  EXPECT_EQ(p.output,
            "rw 1 b'a'\nro EFAULT bad EFAULT\nkept b'bc'\nnew 1 b'd'\nchild b'e'\nafter a range b'f'\n"
            "after closes b'gh'\n");
  EXPECT_EQ(p.exit_code(), 0);
  EXPECT_GT(server_->lane_requests(), lane0 + 8);
  EXPECT_GT(server_->staged_reads(), staged0);
}

// A reply by the lane that finds nobody to read it (the program closed the
// lane's reply pipe behind the library's back, or died before the twin saw
// it go) harms only the program: the twin is not killed by SIGPIPE. The
// program here makes its read by hand through the lane's area and eventfd,
// closes the reply pipe and waits on the host.
TEST_F(BridgeTest, ALaneReplyWithNoReaderHarmsOnlyTheProgram) {
  configure(2);
  pid_t pid = spawn_prog({kPython, "-c", R"(
import ctypes, os, signal, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open('/dev/FPGA_Tavrel02', os.O_RDWR | os.O_NONBLOCK)
try: os.read(fd, 1)
except BlockingIOError: pass
os.set_blocking(fd, True)
area = next(int(l.split('-')[0], 16) for l in open('/proc/self/maps') if 'tavrel-lane' in l)
links = {}
for n in os.listdir('/proc/self/fd'):
    try: links[int(n)] = os.readlink('/proc/self/fd/' + n)
    except OSError: pass
efd = max(n for n, l in links.items() if l == 'anon_inode:[eventfd]')
pipe = max(n for n, l in links.items() if l.startswith('pipe:'))
buf = ctypes.create_string_buffer(4)
ino = int(links[fd][len('socket:['):-1])
req = struct.pack('<IIQqqqqQ', 0x54764231, 4, ino, ctypes.addressof(buf), 1, 0, 0, 0)
ctypes.memmove(area, req, len(req))
libc.syscall(3, pipe)
print('asked'); sys.stdout.flush()
libc.write(efd, struct.pack('<Q', 1), 8)
signal.pause()
)"});
  ASSERT_TRUE(blocked_in(pid, "read")) << out(pid);
  peer(2).send("x");
  // The read returns; its reply finds no reader.
  ASSERT_TRUE(server_->run_until(
      [&] {
        for (const auto& c : server_->clients())
          if (c.pid == pid) return !c.inside;
        return true;
      },
      twin::sec(1)));
  EXPECT_EQ(out(pid), "asked\n");
  ASSERT_EQ(progs_->signal(pid, SIGKILL), 0);
  ASSERT_TRUE(progs_->wait(pid, twin::sec(10)));
  // The twin serves the next program as ever.
  const Program& p = python("import os; fd = os.open('/dev/FPGA_Tavrel03', os.O_RDWR); print(os.write(fd, b'ok'))");
  EXPECT_EQ(p.output, "2\n");
}

TEST_F(BridgeTest, PollMixesAPipeAndANode) {
  configure(4);
  pid_t pid = spawn_prog({kPython, "-c", R"(
import os, select
fd = os.open('/dev/FPGA_Tavrel04', os.O_RDONLY)
r, w = os.pipe()
os.write(w, b'p')
p = select.poll(); p.register(fd, select.POLLIN); p.register(r, select.POLLIN)
print(sorted((f == fd and 'node' or 'pipe', ev) for f, ev in p.poll(-1)))
os.read(r, 1)
print(sorted((f == fd and 'node' or 'pipe', ev) for f, ev in p.poll(-1)))
print(os.read(fd, 1), p.poll(250))
)"});
  ASSERT_TRUE(blocked_in(pid, "poll"));
  peer(4).send("n");
  ASSERT_TRUE(blocked_in(pid, "poll"));  // the last poll, with nothing waiting
  const twin::ns_t t0 = now();
  ASSERT_TRUE(progs_->wait(pid, twin::sec(10)));
  EXPECT_EQ(out(pid), "[('pipe', 1)]\n[('node', 1)]\nb'n' []\n");
  // poll's limit is kept in whole ticks, counted from the tick under way.
  EXPECT_GE(now() - t0, twin::ms(250));
  EXPECT_LE(now() - t0, twin::ms(255));
}

TEST_F(BridgeTest, ForkedChildSharesTheFileAndTheLastCloseReleases) {
  configure(5);
  const std::size_t mark = log_mark();
  const Program& p = python(R"(
import os, time
fd = os.open('/dev/FPGA_Tavrel05', os.O_RDWR)
pid = os.fork()
if pid == 0:
    time.sleep(1)
    os.write(fd, b'c')
    os._exit(0)
os.close(fd)
os.waitpid(pid, 0)
print('parent done')
)");
  EXPECT_EQ(p.output, "parent done\n");
  server_->run_for(twin::ms(10));
  EXPECT_EQ(peer(5).received_text(), "c");
  // One release, after the child's write a board second later.
  EXPECT_EQ(log_since(mark), std::vector<std::string>{"bye 5"});
  EXPECT_GE(kernel().log().lines().back().t, twin::sec(1));
  EXPECT_EQ(server_->open_files(), 0u);
}

TEST_F(BridgeTest, ProcessKilledWhileBlockedReleasesItsFiles) {
  pid_t pid = spawn_prog({"/bin/cat", "/dev/FPGA_Tavrel06"});
  ASSERT_TRUE(blocked_in(pid, "read"));
  EXPECT_EQ(server_->open_files(), 1u);
  EXPECT_EQ(kernel().log().count("bye 6"), 0u);
  ASSERT_EQ(progs_->signal(pid, SIGKILL), 0);
  ASSERT_TRUE(progs_->wait(pid, twin::sec(5)));
  ASSERT_TRUE(server_->run_until([&] { return server_->open_files() == 0; }, twin::sec(1)));
  EXPECT_EQ(kernel().log().count("bye 6"), 1u);
  EXPECT_TRUE(server_->clients().empty());
}

TEST_F(BridgeTest, SignalDuringABlockingRead) {
  // Without SA_RESTART the read fails with EINTR; with it the read goes on
  // and returns the byte that comes later.
  configure(7);
  struct Case {
    const char* interrupt;
    std::string expected;
  };
  for (const Case& c : {Case{"True", "handler\n-1 EINTR\n"}, Case{"False", "handler\n1 b'r'\n"}}) {
    SCOPED_TRACE(c.interrupt);
    pid_t pid = spawn_prog({kPython, "-c",
                            std::string(R"(
import ctypes, errno, os, signal
libc = ctypes.CDLL(None, use_errno=True)
signal.signal(signal.SIGINT, lambda s, f: print('handler'))
signal.siginterrupt(signal.SIGINT, )") +
                                c.interrupt + R"()
fd = os.open('/dev/FPGA_Tavrel07', os.O_RDWR)
buf = ctypes.create_string_buffer(4)
n = libc.read(fd, buf, 1)
print(n, errno.errorcode[ctypes.get_errno()] if n < 0 else buf.raw[:n])
)"});
    ASSERT_TRUE(blocked_in(pid, "read"));
    ASSERT_EQ(progs_->signal(pid, SIGINT), 0);
    server_->run_for(twin::ms(100));
    peer(7).send("r");
    ASSERT_TRUE(progs_->wait(pid, twin::sec(5)));
    EXPECT_EQ(out(pid), c.expected);
    peer(7).clear_received();
  }
}

// A program waiting outside the board (here on a host pipe) holds the
// clock only for the grace period. Wall times are compared only in the
// direction load cannot spoil: the clock must not move before the grace
// has passed since the start of the round in which the program left.
class BridgeGraceTest : public BridgeTest {
 protected:
  static constexpr std::int64_t kGraceNs = 200'000'000;
  std::int64_t grace_wall_ns() const override { return kGraceNs; }
  static std::int64_t wall() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool inside(pid_t pid, const std::string& op) {
    for (const auto& c : server_->clients())
      if (c.pid == pid) return c.inside && (op.empty() || c.op == op);
    return false;
  }
  // Serves the board with its clock held (no round may go past now) until
  // pred() holds, at most half a minute of wall time: start-up and exit of
  // a program on a loaded machine may take longer than the grace.
  bool held_until(const std::function<bool()>& pred) {
    const twin::ns_t t = now();
    const std::int64_t bound = wall() + 30'000'000'000;
    while (!pred() && wall() < bound) server_->step(t, 10'000'000);
    EXPECT_EQ(now(), t);
    return pred();
  }
};

TEST_F(BridgeGraceTest, AProgramOutsideTheBoardHoldsTheClockOnlyForTheGrace) {
  const fs::path gate = root_ / "var" / "gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  // Held open for writing by the test, so the program's open does not block.
  const int gate_fd = ::open(gate.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(gate_fd, 0);
  pid_t pid = spawn_prog({kPython, "-c", R"(
import os, time
time.sleep(1)
fd = os.open("/var/gate", os.O_RDONLY)
os.read(fd, 1)
time.sleep(1)
print('back')
)"});
  ASSERT_TRUE(held_until([&] { return inside(pid, "sleep"); }));

  // Serve until the sleep's answer has gone out: from then on the program
  // is outside, on its way to the pipe.
  const std::int64_t bound = wall() + 30'000'000'000;
  std::int64_t left_no_earlier = 0;
  while (inside(pid, "") && wall() < bound) {
    left_no_earlier = wall();
    server_->step(now() + twin::sec(10), 10'000'000);
  }
  ASSERT_FALSE(inside(pid, ""));
  const twin::ns_t t_left = now();

  // Rounds with nothing else due: the clock stays until the grace is over.
  std::int64_t moved_at = 0;
  while (wall() < bound) {
    server_->step(t_left + twin::sec(1), 10'000'000);
    if (now() != t_left) {
      moved_at = wall();
      break;
    }
  }
  ASSERT_NE(moved_at, 0) << "the clock never moved without the program";
  EXPECT_GE(moved_at - left_no_earlier, kGraceNs);

  // Past the grace the board runs on without it.
  const twin::ns_t t_moved = now();
  server_->run_for(twin::sec(5));
  EXPECT_EQ(now(), t_moved + twin::sec(5));
  EXPECT_FALSE(progs_->find(pid)->exited);
  EXPECT_FALSE(inside(pid, ""));
  EXPECT_EQ(out(pid), "");

  // Released, it comes back into the board and carries on: its sleep
  // takes one board second from where the board is.
  ASSERT_EQ(::write(gate_fd, "x", 1), 1);
  ::close(gate_fd);
  ASSERT_TRUE(held_until([&] { return inside(pid, "sleep"); }));
  const twin::ns_t t_back = now();
  ASSERT_TRUE(server_->run_until([&] { return !inside(pid, ""); }, twin::sec(2)));
  EXPECT_EQ(now(), t_back + twin::sec(1));
  ASSERT_TRUE(held_until([&] { return progs_->find(pid)->exited; }));
  EXPECT_EQ(out(pid), "back\n");
  EXPECT_EQ(progs_->find(pid)->exit_code(), 0);
}

// The clock under host load, with no grace at all: what holds it is what
// the host says about the programs, never how long they took.
class BridgeClockTest : public BridgeGraceTest {
 protected:
  std::int64_t grace_wall_ns() const override { return 0; }
  void SetUp() override {
    BridgeGraceTest::SetUp();
    load_ = std::make_unique<testsupport::HostLoad>(2, 6, 120);
  }
  void TearDown() override {
    load_.reset();
    BridgeGraceTest::TearDown();
  }
  std::unique_ptr<testsupport::HostLoad> load_;
};

// A program that has not reached the board yet holds the clock until it
// ends, however long it takes and whatever the grace: started from the
// console, exec'ed, forked, spawned by libc's system() (which tells the
// board nothing). The sleeper is statically linked, so it never reaches
// the board, and it sleeps on the host, so the host shows it idle.
TEST_F(BridgeClockTest, ProgramsThatHaveNotReachedTheBoardHoldTheClock) {
  const std::string sleeper = TAVREL_HOST_SLEEPER;
  struct Case {
    const char* how;
    std::vector<std::string> argv;
    std::string out;
  };
  const Case cases[] = {
      {"started", {sleeper, "300", "slept"}, "slept\n"},
      {"exec'ed", {"/bin/sh", "-c", "exec " + sleeper + " 300 slept"}, "slept\n"},
      {"forked", {"/bin/sh", "-c", sleeper + " 300 slept; echo back"}, "slept\nback\n"},
      {"by system()",
       {kPython, "-c", "import os; os.system('" + sleeper + " 300 slept'); print('back')"},
       "slept\nback\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const twin::ns_t t0 = now();
    const pid_t pid = spawn_prog(c.argv);
    const std::int64_t bound = wall() + 60'000'000'000;
    // Nothing is due on the board: a round that may move the clock moves it
    // ten seconds on.
    while (!progs_->find(pid)->exited && wall() < bound) {
      ASSERT_EQ(now(), t0);
      server_->step(t0 + twin::sec(10), 10'000'000);
    }
    ASSERT_TRUE(progs_->find(pid)->exited);
    EXPECT_EQ(now(), t0);
    EXPECT_EQ(out(pid), c.out);
    EXPECT_EQ(progs_->find(pid)->exit_code(), 0);
  }
}

// exec waits for its program however long it is away on the host: with
// nothing due on the board there is nothing else to wait for. Here the
// program is asleep on the host (in the open of a FIFO) until the test
// opens the other end.
TEST_F(BridgeClockTest, ExecWaitsForItsProgramWhileNothingIsDue) {
  const fs::path gate = root_ / "var" / "gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  const twin::ns_t t0 = now();
  const pid_t pid = spawn_prog({kPython, "-c", "print(open('/var/gate').read().strip())"});
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int fd = ::open(gate.c_str(), O_WRONLY);
    if (fd >= 0) {
      if (::write(fd, "opened\n", 7) != 7) {
      }
      ::close(fd);
    }
  });
  const bool ended = progs_->wait(pid, twin::sec(60));
  opener.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(now(), t0);
  EXPECT_EQ(out(pid), "opened\n");
}

TEST_F(BridgeTest, SleepTakesBoardTime) {
  twin::ns_t t0 = now();
  const Program& s = run_prog({"/bin/sleep", "1"});
  EXPECT_EQ(s.exit_code(), 0);
  EXPECT_EQ(now() - t0, twin::sec(1));

  t0 = now();
  const Program& p = python(R"(
import time
t = time.monotonic(); time.sleep(2.5); print(round(time.monotonic() - t, 6), int(time.time()))
)");
  EXPECT_EQ(p.output, "2.5 " + std::to_string((now()) / twin::NS_PER_S) + "\n");
  EXPECT_EQ(now() - t0, twin::ms(2500));
}

TEST_F(BridgeTest, ExecKeepsBoardFilesOpen) {
  configure(0);
  const std::size_t mark = log_mark();
  const Program& p = run_prog({"/bin/sh", "-c",
                               std::string("exec 3<>/dev/FPGA_Tavrel00; exec ") + kPython +
                                   " -c \"import os; print(os.fstat(3).st_rdev > 0); os.write(3, b'E')\""});
  EXPECT_EQ(p.output, "True\n");
  server_->run_for(twin::ms(10));
  EXPECT_EQ(peer(0).received_text(), "E");
  EXPECT_EQ(log_since(mark), std::vector<std::string>{"bye 0"});
}

TEST_F(BridgeTest, StatOfNodes) {
  kernel::NodeInfo info{};
  ASSERT_TRUE(kernel().run_until([] { return true; }, 0));
  bool found = false;
  for (const auto& n : kernel::dev_nodes())
    if (n.path == "/dev/FPGA_Tavrel03") info = n, found = true;
  ASSERT_TRUE(found);
  const Program& p = python(R"(
import os, stat
st = os.stat('/dev/FPGA_Tavrel03')
fd = os.open('/dev/FPGA_Tavrel03', os.O_RDONLY)
fs = os.fstat(fd)
print(stat.S_ISCHR(st.st_mode), os.major(st.st_rdev), os.minor(st.st_rdev), fs.st_rdev == st.st_rdev)
print(os.access('/dev/FPGA_Tavrel03', os.R_OK), os.path.exists('/dev/FPGA_Tavrel19'))
)");
  EXPECT_EQ(p.output, "True " + std::to_string(MAJOR(info.devt)) + " " + std::to_string(MINOR(info.devt)) +
                          " True\nTrue False\n");
}

// Board paths are the board root's, and a link in the board root that leads
// outside it leads into the read-only rest of the tree: here a sandbox
// whose only writable directory is the board root, so that /tmp, where the
// links lead, is read-only too.
TEST_F(BridgeTest, BoardPathsStayInsideTheRoot) {
  bridge::ProgramsOptions only_root;
  only_root.sandbox.writable.clear();
  progs_.reset();
  progs_ = std::make_unique<bridge::Programs>(*server_, only_root);
  const fs::path outside = fs::temp_directory_path() / ("bridge-outside-" + std::to_string(getpid()));
  fs::remove_all(outside);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root_ / "server" / "abs");
  fs::create_directory_symlink("../../../../../../../../" + outside.string(), root_ / "var" / "rel");
  const Program& p = python(R"(
import errno, os
open('/var/out', 'a').write('line\n')
os.makedirs('/server/backups')
open('/server/backups/db', 'w').write('x')
os.rename('/server/backups/db', '/server/db')
for path in ('/server/abs/f', '/var/rel/g', '/server/../server/abs/h', '/tmp/bridge-outside-i'):
    try:
        open(path, 'w').write('escape?')
        print(path, 'written')
    except OSError as e:
        print(path, errno.errorcode[e.errno])
os.chdir('/')
print(sorted(os.listdir('/server')), os.path.exists('out'), open('var/out').read() == 'line\n')
)");
  EXPECT_EQ(p.output,
            "/server/abs/f EROFS\n/var/rel/g EROFS\n/server/../server/abs/h EROFS\n"
            "/tmp/bridge-outside-i EROFS\n['abs', 'backups', 'db'] False True\n")
      << p.output;
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "bridge-outside-i"));
  EXPECT_TRUE(fs::exists(root_ / "server" / "db"));
  EXPECT_EQ(fs::file_size(root_ / "var" / "out"), 5u);
  fs::remove_all(outside);
}

// A directory of the board opened read-only takes no mode: opening it to
// fsync it (as a program does after a rename) must succeed, and creating a
// file still passes the caller's mode on.
TEST_F(BridgeTest, BoardDirectoriesOpenWithoutAMode) {
  const Program& p = python(R"(
import os, stat
for d in ('/server', '/var', '/server/'):
    fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(fd)
    print(d, stat.S_ISDIR(os.fstat(fd).st_mode))
    os.close(fd)
os.umask(0)
fd = os.open('/server/f', os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o640)
os.close(fd)
print(oct(os.stat('/server/f').st_mode & 0o777))
)");
  EXPECT_EQ(p.output, "/server True\n/var True\n/server/ True\n0o640\n");
  EXPECT_EQ(p.state(), "exit status 0");
}

TEST_F(BridgeTest, SyslogSyncAndReboot) {
  const Program& p = python(R"(
import ctypes, os, syslog
syslog.openlog('mydaemon', syslog.LOG_PID, syslog.LOG_DAEMON)
syslog.syslog(syslog.LOG_INFO, 'daemonize() successed!')
os.sync()
libc = ctypes.CDLL(None, use_errno=True)
if libc.tavrel_bridge_attached() == 1:  # never the host's reboot
    print('rebooting', flush=True)
    libc.reboot(0x01234567)
print('returned')
)");
  EXPECT_EQ(p.output, "rebooting\n");
  EXPECT_EQ(p.state(), "killed by signal 9 (SIGKILL)");
  ASSERT_EQ(server_->syslog().size(), 1u);
  EXPECT_EQ(server_->syslog()[0].ident, "mydaemon");
  EXPECT_EQ(server_->syslog()[0].priority, (3 << 3) | 6);
  EXPECT_EQ(server_->syslog_text(),
            "Jan  1 00:00:00 tavrel mydaemon[" + std::to_string(p.pid) + "]: daemonize() successed!\n");
  EXPECT_EQ(server_->syncs().size(), 1u);
  ASSERT_EQ(server_->reboots().size(), 1u);
  EXPECT_EQ(server_->reboots()[0].cmd, 0x01234567u);
}

// The system-call filter of board programs, through raw system calls of a
// dynamically and a statically linked program (the probe makes none of them
// unless it runs under a filter of its runner): nothing that would change
// the host's kernel gets through, and a raw reboot is decided by the board
// as libc's reboot is.
const char* const kProbes[] = {TAVREL_SYSCALL_PROBE, TAVREL_SYSCALL_PROBE_STATIC};

TEST_F(BridgeTest, RawCallsThatWouldChangeTheHostKernelAreRefused) {
  for (const char* probe : kProbes) {
    SCOPED_TRACE(probe);
    const Program& p = run_prog({probe, "kexec_load", "kexec_file_load", "init_module", "finit_module", "delete_module",
                                 "reboot-bad-magic", "reboot-bad-cmd", "reboot-cad-off"});
    EXPECT_EQ(p.output,
              "kexec_load -1 EPERM\nkexec_file_load -1 EPERM\ninit_module -1 EPERM\nfinit_module -1 EPERM\n"
              "delete_module -1 EPERM\nreboot-bad-magic -1 EINVAL\nreboot-bad-cmd -1 EINVAL\nreboot-cad-off 0\n");
    EXPECT_EQ(p.state(), "exit status 0");
  }
  EXPECT_TRUE(server_->reboots().empty());
}

// A program that cannot be executed is reported by the runner, which keeps
// nothing of it.
TEST_F(BridgeTest, AProgramThatCannotBeExecutedIsReported) {
  const fs::path bad = root_ / "not-a-program";
  fs::create_directories(root_);
  std::ofstream(bad) << "neither ELF nor a script\n";
  fs::permissions(bad, fs::perms(0755));
  std::string err;
  EXPECT_EQ(progs_->start({bad.string()}, std::nullopt, &err), -1);
  EXPECT_EQ(err, bad.string() + ": Exec format error");
  EXPECT_TRUE(progs_->all().empty());
  EXPECT_TRUE(progs_->fds().empty());
}

TEST_F(BridgeTest, RawRebootRestartsTheBoardNotTheHost) {
  for (const char* probe : kProbes) {
    SCOPED_TRACE(probe);
    const std::size_t before = server_->reboots().size();
    const Program& p = run_prog({probe, "reboot"});
    EXPECT_EQ(p.output, "rebooting\n");  // the call never returns
    EXPECT_EQ(p.state(), "killed by signal 9 (SIGKILL)");
    ASSERT_EQ(server_->reboots().size(), before + 1);
    EXPECT_EQ(server_->reboots().back().cmd, 0x01234567u);
    EXPECT_EQ(server_->reboots().back().pid, p.pid);
  }
  // A child inherits the filter: its raw reboot is the board's too.
  const Program& p = run_prog({TAVREL_SYSCALL_PROBE_STATIC, "fork-reboot"});
  EXPECT_EQ(p.output.substr(0, 16), "child rebooting\n");
  EXPECT_EQ(p.output.find("fork-reboot"), std::string::npos) << p.output;
  ASSERT_EQ(server_->reboots().size(), 3u);
  EXPECT_NE(server_->reboots().back().pid, p.pid);
}

// What the console's exec, spawn, output and kill stand on: a program run
// with terminal input, its output and exit status; one left running and
// stopped with a signal.
TEST_F(BridgeTest, ProgramsRunWithInputAndStopOnASignal) {
  configure(2);
  std::string err;
  const pid_t first = progs_->start({progs_->resolve("uart_read_test")}, bridge::Programs::unescape("0\\n9\\n"), &err);
  ASSERT_GT(first, 0) << err;
  ASSERT_TRUE(progs_->wait(first, twin::sec(5)));
  EXPECT_EQ(progs_->find(first)->output,
            kPortList + kPortPrompt + kMenu + kSetPrompt + "56000,8,0,1\nCall cmd IOCPRINT fail\n");
  EXPECT_EQ(progs_->find(first)->state(), "exit status 255");
  const pid_t pid = progs_->start({progs_->resolve("uart_read_test")}, bridge::Programs::unescape("2\\n1\\n"), &err);
  ASSERT_GT(pid, 0) << err;
  EXPECT_EQ(progs_->last(), pid);
  ASSERT_TRUE(blocked_in(pid, "read"));
  EXPECT_EQ(progs_->find(pid)->state(), "running");
  peer(2).send("Q");
  server_->run_for(twin::ms(10));
  progs_->pump();
  const std::string& out = progs_->find(pid)->output;
  EXPECT_EQ(out.substr(out.size() - 2), "Q\n");
  EXPECT_EQ(progs_->signal(pid, bridge::Programs::parse_signal("INT")), 0);
  ASSERT_TRUE(progs_->wait(pid, twin::sec(1)));
  EXPECT_EQ(progs_->find(pid)->state(), "killed by signal 2 (SIGINT)");
  EXPECT_NE(progs_->signal(999999999, SIGINT), 0);
}

}  // namespace
