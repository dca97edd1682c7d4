// The server's records of its clients, their board calls and their open
// board files, shared by the server's loop (server.cpp) and its request
// handlers (handlers.cpp). Not part of the server's interface.
#pragma once
#include "bridge/server/server.h"
#include "bridge/common/protocol.h"

#include <fcntl.h>
#include <signal.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bridge {
class HostMemory;

// Flags that only steer open itself and are not kept in the file.
constexpr int kOpenOnly = O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_CLOEXEC;
constexpr std::size_t kStrayMax = 65536;  // largest stray write taken at once
constexpr int kCancelSignal = SIGURG;     // ends a wait a host descriptor made pointless

struct Server::Job {
  std::function<long()> fn;
  std::function<void(long)> done;
};

struct Server::Runner {
  std::unique_ptr<twin::Process> proc;
  std::deque<Job> queue;
  bool busy = false;
  twin::Process::Call call;
  std::function<void(long)> done;
  bool idle() const { return !busy && queue.empty(); }
};

struct Server::Client {
  int fd = -1;
  pid_t pid = 0;  // from the connection's credentials
  pid_t parent = 0;
  int pidfd = -1;  // readable once the process has ended
  bool hello = false;
  bool dead = false;        // its connection ended
  bool exited = false;      // ...and the process itself has ended
  bool child_wait = false;  // the pending request waits for a child to change state
  // Children of it that ended, and how many of those ends its last wait for
  // children had seen when it started.
  std::uint64_t child_ends = 0;
  std::uint64_t child_ends_seen = 0;
  bool held = false;  // sent a signal it has not reacted to yet
  std::int64_t held_since = 0;
  // Announced an exec: the new image has not said hello yet (or the exec
  // failed and it has not said so).
  bool starting = false;
  std::int64_t starting_since = 0;
  Look look;  // the host's view while it is outside the board
  std::string name;
  Runner runner;
  bool pending = false;
  proto::Op pending_op{};
  std::int64_t outside_since = 0;
  // The lane (protocol.h), once the client has asked for one: its area,
  // request eventfd and reply pipe's write end.
  proto::LaneArea* lane = nullptr;
  int lane_req = -1, lane_rep = -1, lane_rep_read = -1;
  bool reply_by_lane = false;     // the pending request came by the lane
  HostMemory* hostmem = nullptr;  // the process's memory (runner.proc's)
};

struct Server::File {
  std::uint64_t ino = 0;
  int conn = -1;  // the server's end of the file's connection
  ::file* f = nullptr;
  bool eof = false;  // last holder gone; the release is under way
};

// One request as it arrived: the header and its payload.
struct Server::Message {
  const proto::Request& req;
  const char* pay;
  std::size_t plen;
  // The NUL-terminated string at `off` of the payload (bounded by it).
  std::string str(std::size_t off = 0) const {
    if (off >= plen) return {};
    return std::string(pay + off, strnlen(pay + off, plen - off));
  }
};

}  // namespace bridge
