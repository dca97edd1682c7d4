// The device bridge's wire protocol between the preload library (in each
// board program) and bridge::Server (in the board twin's process).
//
// Transport: SOCK_SEQPACKET Unix sockets, one message per request or reply.
//  - The control connection: one per client process, made by the preload
//    library at start (and again in a forked child). Every request of the
//    process goes over it and gets exactly one reply, except Op::Interrupt,
//    which may be sent while a request is pending and has no reply of its own.
//  - A file connection: one per open board file. The server makes a socket
//    pair at open and passes one end to the client (SCM_RIGHTS); that end IS
//    the client's file descriptor, so dup, fork and exec share it as they
//    would share a kernel file. The file is named in requests by the inode
//    number of that end (fstat st_ino), which every holder can recover. The
//    server releases the file when it sees end-of-file on its end, that is
//    when the last holder closed it or died. Bytes written straight into
//    the connection (stdio inside libc, which the library cannot intercept)
//    are written to the file by the server.
//
//  - The lane: a client may ask (Op::Lane, on the control connection) for a
//    faster way of making the calls whose replies carry no descriptor. The
//    server makes a shared memory area (a sealed memfd: it cannot shrink
//    under the server), an eventfd and a pipe, and passes the memfd, the
//    eventfd and the pipe's read end to the client with the reply. A
//    request is written into the area and the eventfd counted up; the
//    server copies it out before it looks at it. The reply comes down the
//    pipe: a LaneReply and its `len` bytes, which for Read are the bytes of
//    the caller's buffer from its start (what the driver copied there, when
//    the server staged the copy: the client reads them straight into the
//    buffer, so a bad one fails as the copy would) and for other requests
//    the payload. The messages are those of the control connection; a
//    process has one request pending at a time on either. The control
//    connection stays what tells the server that the process has gone, and
//    carries Op::Interrupt.
//
// User memory is never carried in messages: the server copies to and from
// the client's address space during the call (process_vm_readv/writev), so
// faults are the client's own.
#pragma once
#include <cstddef>
#include <cstdint>

namespace bridge::proto {

// Environment of a board program.
constexpr const char* kEnvSocket = "TAVREL_BRIDGE_SOCK";  // path of the listening socket
constexpr const char* kEnvToken = "TAVREL_BRIDGE_TOKEN";  // per-board secret
constexpr const char* kEnvRoot = "TAVREL_BOARD_ROOT";     // host directory of the board's files
constexpr const char* kEnvCtl = "TAVREL_BRIDGE_CTL";      // "pid:fd" of the control connection across exec
constexpr const char* kEnvFds = "TAVREL_BRIDGE_FDS";      // "ino,ino": board files across exec

constexpr std::uint32_t kMagic = 0x54764231;  // "TvB1"
constexpr std::size_t kTokenMax = 64;
constexpr std::size_t kPayloadMax = 4096;

enum class Op : std::uint32_t {
  Hello = 1,  // a[0] pid, a[1] parent pid (0: none); payload token
  Open,       // a[0] flags, a[1] mode; payload path -> fd by SCM_RIGHTS
  Close,      // ino: the client closed one descriptor of the file
  Read,       // ino, a[0] user address, a[1] count
  Write,      // ino, a[0] user address, a[1] count
  Ioctl,      // ino, a[0] cmd, a[1] arg
  Poll,       // a[0] item count, a[1] timeout ms (-1 forever); payload PollItem[]
  GetFl,      // ino -> file status flags
  SetFl,      // ino, a[0] flags
  Stat,       // payload path -> a[0] mode, a[1] rdev (major<<20|minor); 1 = not a board node
  Fstat,      // ino -> like Stat
  Sleep,      // a[0] ns; -> a[0] ns left when interrupted
  Clock,      // a[0] clock id -> a[0] board ns
  Syslog,     // a[0] priority (facility|level), a[1] option; payload "ident\0text"
  Sync,
  Reboot,     // a[0] cmd
  Forked,     // a[0] child pid
  Interrupt,  // a[0] signal that interrupted the pending request (no reply)
  ListDev,    // -> payload: the names of the board's nodes in /dev, each NUL-terminated; result their count
  Exec,       // a[0] 1: the process is about to exec; 0: its exec failed
  Lane,       // -> by SCM_RIGHTS: the lane's memory, its request eventfd, its reply pipe's read end
};

struct Request {
  std::uint32_t magic = kMagic;
  Op op{};
  std::uint64_t ino = 0;
  std::int64_t a[4] = {0, 0, 0, 0};
};

struct Reply {
  std::int64_t result = 0;  // >= 0 or negative errno (the kernel's value)
  std::int64_t a[3] = {0, 0, 0};
};

struct PollItem {
  std::uint64_t ino;
  std::int16_t events;
  std::int16_t revents;
  std::int32_t pad;
};

// The lane's shared memory (the request) and the head of a reply.
struct LaneArea {
  Request req;
  std::uint64_t req_len = 0;  // bytes of req_pay
  char req_pay[kPayloadMax];
};
constexpr std::size_t kLaneBytes = (sizeof(LaneArea) + 4095) & ~std::size_t(4095);
struct LaneReply {
  Reply rep;
  std::uint64_t len = 0;
};
// The most a reply carries after its head (a read's staged bytes); the
// pipe holds a whole reply.
constexpr std::size_t kLaneDataMax = 16384;

// Whether a request may go by the lane: its reply never carries a
// descriptor, and it is no part of attaching.
constexpr bool lane_op(Op op) {
  return op != Op::Hello && op != Op::Open && op != Op::Interrupt && op != Op::Lane && op != Op::Exec &&
         op != Op::Forked;
}

// Open's answer when the path names no board node: the library opens the
// host path instead.
constexpr std::int64_t kNotBoard = 1;

// Linux's "restart the system call" results as the server passes them on.
constexpr std::int64_t kERESTARTSYS = 512;
constexpr std::int64_t kERESTARTNOINTR = 513;

// Board device numbers: major in bits 20-31, minor in bits 0-19.
constexpr unsigned board_major(std::uint64_t d) { return unsigned(d >> 20); }
constexpr unsigned board_minor(std::uint64_t d) { return unsigned(d & 0xFFFFF); }

}  // namespace bridge::proto
