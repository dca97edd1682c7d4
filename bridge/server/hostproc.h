// What the host kernel says about a board program's process (from /proc):
// whether it is doing something, and which children it has. The board
// loop's time policy (server.cpp) looks at a program this way once it has
// been outside the board for a while, to tell a program that computes (the
// clock waits for it, however slow the host is) from one asleep on the host
// (its terminal, a pipe, a socket: the clock goes on without it).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace bridge {

struct HostLook {
  bool alive = false;  // the process exists and has not ended (not a zombie)
  // Some thread of it is on a CPU, waiting for one, or in an uninterruptible
  // wait (page-in, disk): it is busy, not waiting for anything outside it.
  bool running = false;
  std::uint64_t cpu_ns = 0;  // CPU time of all its threads so far
};

HostLook look_at(pid_t pid);

// The live children of `pid` (of every thread of it), zombies left out.
std::vector<pid_t> host_children(pid_t pid);

}  // namespace bridge
