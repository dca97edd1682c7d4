// poll and select over board and host descriptors together.
#include "bridge/client/client.h"

using namespace bridge::proto;

namespace bridge::client {

// ---------------------------------------------------------------- poll ----
std::int64_t ts_ns(const timespec* ts) { return std::int64_t(ts->tv_sec) * 1'000'000'000 + ts->tv_nsec; }

// poll over board and host descriptors together. timeout_ns < 0: forever.
// *left_ns receives the board time left of the timeout.
int mixed_poll(pollfd* fds, nfds_t n, std::int64_t timeout_ns, const sigset_t* mask, std::int64_t* left_ns) {
  constexpr nfds_t kMax = 1024;
  if (n > kMax) {
    errno = EINVAL;
    return -1;
  }
  PollItem items[kMax];
  pollfd host[kMax];
  nfds_t nb = 0, nh = 0;
  int host_idx[kMax], board_idx[kMax];
  for (nfds_t i = 0; i < n; ++i) {
    fds[i].revents = 0;
    std::uint64_t ino = ino_of(fds[i].fd);
    if (ino) {
      items[nb] = {ino, fds[i].events, 0, 0};
      board_idx[nb++] = static_cast<int>(i);
    } else if (fds[i].fd >= 0) {
      host[nh] = {fds[i].fd, fds[i].events, 0};
      host_idx[nh++] = static_cast<int>(i);
    }
  }
  // Host descriptors already ready (or invalid) answer at once.
  int ready = 0;
  if (nh) {
    ready = R.poll(host, nh, 0);
    if (ready < 0) return -1;
  }
  std::int64_t tmo_ms = timeout_ns < 0 ? -1 : (timeout_ns + 999'999) / 1'000'000;
  Request req;
  req.op = Op::Poll;
  req.a[0] = static_cast<std::int64_t>(nb);
  req.a[1] = ready > 0 ? 0 : tmo_ms;
  Call c;
  c.req = req;
  c.payload = items;
  c.plen = nb * sizeof(PollItem);
  c.rpay = items;
  c.rcap = nb * sizeof(PollItem);
  c.mask = mask;
  if (ready == 0) {
    c.host = host;
    c.nhost = nh;
  }
  if (!rpc(c)) return -1;
  long r = c.rep.result;
  if (left_ns) *left_ns = c.rep.a[0];
  if (r == -EINTR || (r <= -kERESTARTSYS && r >= -516)) {
    // A signal ended the wait (poll is never restarted), or a host
    // descriptor did and the twin gave its wait up: then take the board
    // side's state as it is now.
    if (!c.w.host_ready) {
      errno = EINTR;
      return -1;
    }
    Call again;
    again.req = req;
    again.req.a[1] = 0;
    again.payload = items;
    again.plen = nb * sizeof(PollItem);
    again.rpay = items;
    again.rcap = nb * sizeof(PollItem);
    if (!rpc(again)) return -1;
    r = again.rep.result;
  }
  if (r < 0) {
    errno = r <= -kERESTARTSYS ? EINTR : static_cast<int>(-r);
    return -1;
  }
  if (nh && R.poll(host, nh, 0) < 0) return -1;
  int count = 0;
  for (nfds_t i = 0; i < nb; ++i) {
    fds[board_idx[i]].revents = items[i].revents;
    if (items[i].revents) ++count;
  }
  for (nfds_t i = 0; i < nh; ++i) {
    fds[host_idx[i]].revents = host[i].revents;
    if (host[i].revents) ++count;
  }
  return count;
}

bool any_board(const pollfd* fds, nfds_t n) {
  for (nfds_t i = 0; i < n; ++i)
    if (ino_of(fds[i].fd)) return true;
  return false;
}

int do_select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, std::int64_t timeout_ns, const sigset_t* mask,
              std::int64_t* left) {
  if (nfds < 0 || nfds > FD_SETSIZE) {
    errno = EINVAL;
    return -1;
  }
  pollfd pf[FD_SETSIZE];
  nfds_t n = 0;
  for (int fd = 0; fd < nfds; ++fd) {
    short ev = 0;
    if (rd && FD_ISSET(fd, rd)) ev |= POLLIN;
    if (wr && FD_ISSET(fd, wr)) ev |= POLLOUT;
    if (ex && FD_ISSET(fd, ex)) ev |= POLLPRI;
    if (ev) pf[n++] = {fd, ev, 0};
  }
  int r = mixed_poll(pf, n, timeout_ns, mask, left);
  if (r < 0) return -1;
  for (nfds_t i = 0; i < n; ++i)
    if (pf[i].revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
  if (rd) FD_ZERO(rd);
  if (wr) FD_ZERO(wr);
  if (ex) FD_ZERO(ex);
  int count = 0;
  for (nfds_t i = 0; i < n; ++i) {
    short rv = pf[i].revents;
    if (rd && (pf[i].events & POLLIN) && (rv & (POLLIN | POLLHUP | POLLERR))) FD_SET(pf[i].fd, rd), ++count;
    if (wr && (pf[i].events & POLLOUT) && (rv & (POLLOUT | POLLERR))) FD_SET(pf[i].fd, wr), ++count;
    if (ex && (pf[i].events & POLLPRI) && (rv & POLLPRI)) FD_SET(pf[i].fd, ex), ++count;
  }
  return count;
}

}  // namespace bridge::client

using namespace bridge::client;

#pragma GCC visibility push(default)
extern "C" {

int poll(pollfd* fds, nfds_t n, int timeout) {
  resolve_all();
  // A wait on host descriptors alone goes through the board too (unless it
  // does not wait at all): the board's clock then knows the program waits,
  // and a time limit is board time.
  if (!g_active || (!any_board(fds, n) && (timeout == 0 || n > 1024))) return R.poll(fds, n, timeout);
  return mixed_poll(fds, n, timeout < 0 ? -1 : std::int64_t(timeout) * 1'000'000, nullptr, nullptr);
}
int __poll_chk(pollfd* fds, nfds_t n, int timeout, size_t) { return poll(fds, n, timeout); }

int ppoll(pollfd* fds, nfds_t n, const timespec* tmo, const sigset_t* mask) {
  resolve_all();
  if (!g_active || (!any_board(fds, n) && ((tmo && ts_ns(tmo) == 0) || n > 1024))) return R.ppoll(fds, n, tmo, mask);
  return mixed_poll(fds, n, tmo ? ts_ns(tmo) : -1, mask, nullptr);
}

static bool any_board_set(int nfds, fd_set* rd, fd_set* wr, fd_set* ex) {
  for (int fd = 0; fd < nfds && fd < FD_SETSIZE; ++fd)
    if (ino_of(fd) && ((rd && FD_ISSET(fd, rd)) || (wr && FD_ISSET(fd, wr)) || (ex && FD_ISSET(fd, ex)))) return true;
  return false;
}

int select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, timeval* tv) {
  resolve_all();
  std::int64_t tmo = tv ? std::int64_t(tv->tv_sec) * 1'000'000'000 + std::int64_t(tv->tv_usec) * 1000 : -1;
  if (!g_active || (!any_board_set(nfds, rd, wr, ex) && tmo == 0)) return R.select(nfds, rd, wr, ex, tv);
  std::int64_t left = 0;
  int r = do_select(nfds, rd, wr, ex, tmo, nullptr, &left);
  if (tv && r >= 0) {
    if (r == 0 || left < 0) left = 0;
    tv->tv_sec = left / 1'000'000'000;
    tv->tv_usec = (left % 1'000'000'000) / 1000;
  }
  return r;
}

int pselect(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, const timespec* tmo, const sigset_t* mask) {
  resolve_all();
  std::int64_t t = tmo ? ts_ns(tmo) : -1;
  if (!g_active || (!any_board_set(nfds, rd, wr, ex) && t == 0)) return R.pselect(nfds, rd, wr, ex, tmo, mask);
  return do_select(nfds, rd, wr, ex, t, mask, nullptr);
}

}  // extern "C"
#pragma GCC visibility pop
