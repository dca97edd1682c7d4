// The board's clock: clock_gettime and friends read virtual time, the
// sleeps wait on it.
#include "bridge/client/client.h"

using namespace bridge::proto;

namespace bridge::client {

// ---------------------------------------------------------------- time ----
bool board_clock(clockid_t clk) {
  switch (clk) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
    case CLOCK_TAI: return true;
    default: return false;
  }
}

bool board_now(clockid_t clk, std::int64_t* ns) {
  Request req;
  req.op = Op::Clock;
  req.a[0] = clk;
  Call c;
  c.req = req;
  if (!rpc(c) || c.rep.result < 0) return false;
  *ns = c.rep.a[0];
  return true;
}

// Sleeps `ns` of board time; 0, or -1 with EINTR and *left the time left.
int board_sleep(std::int64_t ns, std::int64_t* left) {
  Request req;
  req.op = Op::Sleep;
  req.a[0] = ns;
  Call c;
  c.req = req;
  if (!rpc(c)) return -1;
  if (left) *left = c.rep.a[0];
  if (c.rep.result < 0) {
    errno = c.rep.result <= -kERESTARTSYS ? EINTR : static_cast<int>(-c.rep.result);
    return -1;
  }
  return 0;
}

}  // namespace bridge::client

using namespace bridge::client;

#pragma GCC visibility push(default)
extern "C" {

// ------------------------------------------------------------------ time --
int clock_gettime(clockid_t clk, timespec* ts) {
  resolve_all();
  std::int64_t ns;
  if (g_active && board_clock(clk) && board_now(clk, &ns)) {
    ts->tv_sec = ns / 1'000'000'000;
    ts->tv_nsec = ns % 1'000'000'000;
    return 0;
  }
  return R.clock_gettime(clk, ts);
}
int gettimeofday(timeval* tv, void* tz) {
  resolve_all();
  std::int64_t ns;
  if (g_active && board_now(CLOCK_REALTIME, &ns)) {
    if (tv) {
      tv->tv_sec = ns / 1'000'000'000;
      tv->tv_usec = (ns % 1'000'000'000) / 1000;
    }
    if (tz) memset(tz, 0, sizeof(struct timezone));
    return 0;
  }
  return R.gettimeofday(tv, tz);
}
time_t time(time_t* t) {
  resolve_all();
  std::int64_t ns;
  if (g_active && board_now(CLOCK_REALTIME, &ns)) {
    time_t s = static_cast<time_t>(ns / 1'000'000'000);
    if (t) *t = s;
    return s;
  }
  return R.time(t);
}

int nanosleep(const timespec* req, timespec* rem) {
  resolve_all();
  if (!g_active) return R.nanosleep(req, rem);
  if (!req || req->tv_nsec < 0 || req->tv_nsec >= 1'000'000'000 || req->tv_sec < 0) {
    errno = EINVAL;
    return -1;
  }
  std::int64_t left = 0;
  int r = board_sleep(ts_ns(req), &left);
  if (r < 0 && errno == EINTR && rem) {
    rem->tv_sec = left / 1'000'000'000;
    rem->tv_nsec = left % 1'000'000'000;
  }
  return r;
}
int clock_nanosleep(clockid_t clk, int flags, const timespec* req, timespec* rem) {
  resolve_all();
  if (!g_active || !board_clock(clk)) return R.clock_nanosleep(clk, flags, req, rem);
  if (!req || req->tv_nsec < 0 || req->tv_nsec >= 1'000'000'000 || req->tv_sec < 0) return EINVAL;
  std::int64_t ns = ts_ns(req);
  if (flags & TIMER_ABSTIME) {
    std::int64_t now;
    if (!board_now(clk, &now)) return EIO;
    ns = ns > now ? ns - now : 0;
  }
  std::int64_t left = 0;
  int e = errno;
  int r = board_sleep(ns, &left);
  int err = r < 0 ? errno : 0;
  errno = e;
  if (err == EINTR && rem && !(flags & TIMER_ABSTIME)) {
    rem->tv_sec = left / 1'000'000'000;
    rem->tv_nsec = left % 1'000'000'000;
  }
  return err;
}
unsigned int sleep(unsigned int s) {
  timespec req{static_cast<time_t>(s), 0}, rem{0, 0};
  if (nanosleep(&req, &rem) < 0 && errno == EINTR) return static_cast<unsigned>(rem.tv_sec + (rem.tv_nsec > 0));
  return 0;
}
int usleep(useconds_t us) {
  timespec req{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
  return nanosleep(&req, nullptr);
}

}  // extern "C"
#pragma GCC visibility pop
