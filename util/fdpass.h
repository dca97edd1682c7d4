// Descriptors passed over a Unix socket (SCM_RIGHTS) beside a fixed-size
// message: how the twin's helper processes (the sandbox's and the network
// namespaces' keepers, a program being started) hand back what they made.
// System calls only, no allocation: safe between fork and exec.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace util {

inline constexpr int kPassFdsMax = 8;

// Sends `len` bytes of `body` with `nfds` descriptors (at most
// kPassFdsMax); retries on EINTR. False when the send failed.
inline bool send_fds(int sock, const void* body, std::size_t len, const int* fds, int nfds) {
  iovec iov{const_cast<void*>(body), len};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * kPassFdsMax)];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (nfds > kPassFdsMax) nfds = kPassFdsMax;
  if (nfds > 0) {
    m.msg_control = ctl;
    m.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
  }
  ssize_t n;
  while ((n = sendmsg(sock, &m, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n >= 0;
}

// Receives one message of at most `len` bytes into `body`; its descriptors
// go to fds[0..max) (close-on-exec), any beyond `max` are closed. Returns
// the message's length (0 at end of file, -1 on error); *nfds gets the
// number of descriptors kept.
inline ssize_t recv_fds(int sock, void* body, std::size_t len, int* fds, int max, int* nfds) {
  iovec iov{body, len};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * kPassFdsMax)];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  ssize_t n;
  while ((n = recvmsg(sock, &m, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  int got = 0;
  for (cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&m) : nullptr; c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const int k = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < k; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (got < max) fds[got++] = fd;
      else close(fd);
    }
  }
  if (nfds) *nfds = got;
  return n;
}

}  // namespace util
