// syslog to the twin's log; sync and reboot reach the board, never the
// host.
#include "bridge/client/client.h"

using namespace bridge::proto;

using namespace bridge::client;

#pragma GCC visibility push(default)
extern "C" {

// ---------------------------------------------------------------- syslog --
void openlog(const char* ident, int option, int facility) {
  resolve_all();
  if (!g_active) return R.openlog(ident, option, facility);
  snprintf(g_ident, sizeof g_ident, "%s", ident ? ident : "");
  g_log_option = option;
  if (facility && !(facility & ~LOG_FACMASK)) g_log_facility = facility;
}
void closelog(void) {
  resolve_all();
  if (!g_active) return R.closelog();
  g_ident[0] = '\0';
  g_log_option = 0;
  g_log_facility = LOG_USER;
}
int setlogmask(int mask) {
  int old = g_log_mask;
  if (mask) g_log_mask = mask;
  return old;
}
void vsyslog(int pri, const char* fmt, va_list ap) {
  resolve_all();
  if (!g_active) return R.vsyslog(pri, fmt, ap);
  if (!(LOG_MASK(LOG_PRI(pri)) & g_log_mask)) return;
  if (!(pri & LOG_FACMASK)) pri |= g_log_facility;
  char pay[2048];
  char name[64];
  const char* ident = g_ident;
  if (!ident[0]) {
    self_name(name, sizeof name);
    ident = name;
  }
  std::size_t il = strlen(ident);
  memcpy(pay, ident, il + 1);
  int tl = vsnprintf(pay + il + 1, sizeof pay - il - 1, fmt, ap);  // %m as syslog does
  std::size_t len = il + 1 + (tl < 0 ? 0 : std::min<std::size_t>(tl, sizeof pay - il - 2)) + 1;
  pay[sizeof pay - 1] = '\0';
  if (g_log_option & LOG_PERROR) dprintf(2, "%s: %s\n", ident, pay + il + 1);
  Request req;
  req.op = Op::Syslog;
  req.a[0] = pri;
  req.a[1] = g_log_option;
  int e = errno;
  Call c;
  c.req = req;
  c.payload = pay;
  c.plen = len;
  rpc(c);
  errno = e;
}
void syslog(int pri, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsyslog(pri, fmt, ap);
  va_end(ap);
}
void __syslog_chk(int pri, int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsyslog(pri, fmt, ap);
  va_end(ap);
}
void __vsyslog_chk(int pri, int, const char* fmt, va_list ap) { vsyslog(pri, fmt, ap); }

// ------------------------------------------------------- sync and reboot --
void sync(void) {
  resolve_all();
  if (!g_active) return R.sync();
  Request req;
  req.op = Op::Sync;
  Call c;
  c.req = req;
  rpc(c);
}

// The board twin restarts the board; the host is never asked. A restart
// request that the twin accepts does not return: the twin ends the board's
// programs as the restart would.
int reboot(int cmd) {
  resolve_all();
  if (!g_active) {
    errno = EPERM;  // a board program never reboots the machine it runs on
    return -1;
  }
  Request req;
  req.op = Op::Reboot;
  req.a[0] = static_cast<unsigned>(cmd);
  Call c;
  c.req = req;
  if (!rpc(c)) return -1;
  if (c.rep.result < 0) {
    errno = static_cast<int>(-c.rep.result);
    return -1;
  }
  if (c.rep.a[0]) {  // the board goes down
    for (;;) pause();
  }
  return 0;
}

}  // extern "C"
#pragma GCC visibility pop
