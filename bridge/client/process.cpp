// fork, the exec family, posix_spawn and waiting for children: board
// files and the bridge's connection cross into new processes and images.
#include "bridge/client/client.h"

using namespace bridge::proto;

namespace bridge::client {

// ---------------------------------------------------------------- exec ----
// The environment of a new image: the caller's, with the bridge's entries
// (which a program may have dropped) and the state to re-attach with.
struct Env {
  char** v = nullptr;
  char ctl[64];
  char* fds = nullptr;
  ~Env() {
    free(v);
    free(fds);
  }
};

bool build_env(char* const envp[], Env* e) {
  std::size_t n = 0;
  for (char* const* p = envp; p && *p; ++p) ++n;
  e->v = static_cast<char**>(calloc(n + 8, sizeof(char*)));
  if (!e->v) return false;
  std::size_t k = 0;
  auto drop = [](const char* s, const char* name) {
    std::size_t l = strlen(name);
    return strncmp(s, name, l) == 0 && s[l] == '=';
  };
  bool has_sock = false, has_token = false, has_root = false, has_preload = false;
  for (char* const* p = envp; p && *p; ++p) {
    if (drop(*p, kEnvCtl) || drop(*p, kEnvFds)) continue;
    if (drop(*p, kEnvSocket)) has_sock = true;
    if (drop(*p, kEnvToken)) has_token = true;
    if (drop(*p, kEnvRoot)) has_root = true;
    if (drop(*p, "LD_PRELOAD")) has_preload = true;
    e->v[k++] = *p;
  }
  auto keep = [&](bool has, const char* name) {
    if (has) return;
    for (char** p = environ; p && *p; ++p)
      if (drop(*p, name)) {
        e->v[k++] = *p;
        return;
      }
  };
  keep(has_sock, kEnvSocket);
  keep(has_token, kEnvToken);
  keep(has_root, kEnvRoot);
  keep(has_preload, "LD_PRELOAD");
  snprintf(e->ctl, sizeof e->ctl, "%s=%d:%d", kEnvCtl, static_cast<int>(getpid()), g_ctl);
  e->v[k++] = e->ctl;
  std::size_t cap = strlen(kEnvFds) + 2 + 1;
  for (int fd = 0; fd < kFdMax; ++fd)
    if (ino_of(fd)) cap += 32;
  e->fds = static_cast<char*>(malloc(cap));
  if (!e->fds) return false;
  int len = snprintf(e->fds, cap, "%s=", kEnvFds);
  bool first = true;
  for (int fd = 0; fd < kFdMax; ++fd) {
    std::uint64_t ino = ino_of(fd);
    if (!ino) continue;
    len += snprintf(e->fds + len, cap - len, "%s%llu", first ? "" : ",", static_cast<unsigned long long>(ino));
    first = false;
  }
  e->v[k++] = e->fds;
  e->v[k] = nullptr;
  return true;
}

void tell_exec(bool starting) {
  Call c;
  c.req.op = Op::Exec;
  c.req.a[0] = starting ? 1 : 0;
  rpc(c);
}

// Runs one of the exec calls with the control connection kept open across
// it; if the exec fails the connection is closed-on-exec again.
template <typename F>
int with_exec_env(char* const envp[], F exec) {
  resolve_all();
  if (!g_active) return exec(envp);
  Env e;
  if (!build_env(envp, &e)) {
    errno = ENOMEM;
    return -1;
  }
  // The twin holds its clock from here until the new image says hello (or
  // the process ends): an image that never reaches the board (statically
  // linked, set-user-ID) holds it until it ends.
  tell_exec(true);
  R.fcntl(g_ctl, F_SETFD, 0);
  int r = exec(e.v);
  int err = errno;
  R.fcntl(g_ctl, F_SETFD, FD_CLOEXEC);
  tell_exec(false);
  errno = err;
  return r;
}

void tell_forked(pid_t child) {
  Request req;
  req.op = Op::Forked;
  req.a[0] = child;
  Call c;
  c.req = req;
  rpc(c);
}

// Children libc spawned past fork (popen's): the twin learns of them now,
// before the caller can go on into the board, so that they hold the clock
// until they reach it as forked ones do. Those it knows already are
// ignored there.
void tell_new_children() {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(syscall(SYS_gettid)));
  const int fd = R.openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[1024];
  const ssize_t n = R.read(fd, buf, sizeof buf - 1);
  R.close(fd);
  if (n <= 0) return;
  buf[n] = '\0';
  for (char* p = buf; *p;) {
    char* end;
    const long child = strtol(p, &end, 10);
    if (end == p) break;
    p = end;
    if (child > 0) tell_forked(static_cast<pid_t>(child));
  }
}

std::vector<char*>* collect_args(const char* arg0, va_list ap, char*** envp_out) {
  auto* v = new std::vector<char*>;
  v->push_back(const_cast<char*>(arg0));
  while (char* a = va_arg(ap, char*)) v->push_back(a);
  v->push_back(nullptr);
  if (envp_out) *envp_out = va_arg(ap, char**);
  return v;
}

// Waiting for a child is waiting inside the board as far as the clock is
// concerned (the child is usually a board program itself): the process
// waits in the twin until a SIGCHLD, then looks again without blocking.
// `look` does the non-blocking wait: 0 means nothing yet.
template <typename F>
long wait_child(F look) {
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, &old);
  for (;;) {
    long r = look();
    if (r != 0) {
      int e = errno;
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      errno = e;
      return r;
    }
    Call c;
    c.req.op = Op::Poll;
    c.req.a[0] = 0;
    c.req.a[1] = -1;
    c.req.a[2] = 1;  // waiting for a child: the twin ends it when one exits
    c.mask = &old;
    c.w.end_on_child = true;
    if (!rpc(c)) break;
    if (c.w.child_event) continue;
    if (c.w.interrupted && !c.w.restart) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      errno = EINTR;
      return -1;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return -1;
}

}  // namespace bridge::client

using namespace bridge::client;

#pragma GCC visibility push(default)
extern "C" {

// ------------------------------------------------------------- processes --
pid_t fork(void) {
  resolve_all();
  if (!g_active) return R.fork();
  pthread_mutex_lock(&g_lock);  // no request is half-way through the fork
  pid_t pid = R.fork();
  if (pid == 0) {
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    g_lock = fresh;
    // The inherited control connection and lane are the parent's.
    drop_lane();
    R.close(g_ctl);
    g_ctl = connect_ctl();
    if (g_ctl < 0 || !hello(getppid(), false)) {
      if (g_ctl >= 0) R.close(g_ctl);
      g_ctl = -1;
      g_active = false;
    } else {
      allow_twin_to_copy();
    }
    return 0;
  }
  pthread_mutex_unlock(&g_lock);
  if (pid > 0) {
    int e = errno;
    tell_forked(pid);
    errno = e;
  }
  return pid;
}
pid_t vfork(void) { return fork(); }

pid_t wait4(pid_t pid, int* status, int options, struct rusage* ru) {
  resolve_all();
  if (!g_active || (options & WNOHANG)) return R.wait4(pid, status, options, ru);
  return static_cast<pid_t>(wait_child([&] { return static_cast<long>(R.wait4(pid, status, options | WNOHANG, ru)); }));
}
pid_t waitpid(pid_t pid, int* status, int options) { return wait4(pid, status, options, nullptr); }
pid_t wait(int* status) { return wait4(-1, status, 0, nullptr); }
pid_t wait3(int* status, int options, struct rusage* ru) { return wait4(-1, status, options, ru); }
int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  resolve_all();
  if (!g_active || (options & WNOHANG)) return R.waitid(type, id, info, options);
  return static_cast<int>(wait_child([&]() -> long {
           info->si_pid = 0;
           int r = R.waitid(type, id, info, options | WNOHANG);
           if (r < 0) return -1;
           return info->si_pid != 0 ? 1 : 0;
         })) < 0
             ? -1
             : 0;
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  return with_exec_env(envp, [&](char* const* env) { return R.execve(path, argv, env); });
}
int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }
int execvpe(const char* file, char* const argv[], char* const envp[]) {
  return with_exec_env(envp, [&](char* const* env) { return R.execvpe(file, argv, env); });
}
int execvp(const char* file, char* const argv[]) { return execvpe(file, argv, environ); }
int fexecve(int fd, char* const argv[], char* const envp[]) {
  return with_exec_env(envp, [&](char* const* env) { return R.fexecve(fd, argv, env); });
}
int execl(const char* path, const char* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  auto* v = collect_args(arg, ap, nullptr);
  va_end(ap);
  int r = execve(path, v->data(), environ);
  delete v;
  return r;
}
int execlp(const char* file, const char* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  auto* v = collect_args(arg, ap, nullptr);
  va_end(ap);
  int r = execvpe(file, v->data(), environ);
  delete v;
  return r;
}
int execle(const char* path, const char* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  char** envp = nullptr;
  auto* v = collect_args(arg, ap, &envp);
  va_end(ap);
  int r = execve(path, v->data(), envp);
  delete v;
  return r;
}

FILE* popen(const char* command, const char* type) {
  resolve_all();
  FILE* f = R.popen(command, type);
  if (f && g_active) {
    const int e = errno;
    tell_new_children();
    errno = e;
  }
  return f;
}

// A spawned child is a new process to the twin: it connects by itself.
int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* fa, const posix_spawnattr_t* at,
                char* const argv[], char* const envp[]) {
  resolve_all();
  if (!g_active) return R.posix_spawn(pid, path, fa, at, argv, envp);
  Env e;
  if (!build_env(envp, &e)) return ENOMEM;
  pid_t child = 0;
  int r = R.posix_spawn(&child, path, fa, at, argv, e.v);
  if (r == 0) tell_forked(child);
  if (pid) *pid = child;
  return r;
}
int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* fa, const posix_spawnattr_t* at,
                 char* const argv[], char* const envp[]) {
  resolve_all();
  if (!g_active) return R.posix_spawnp(pid, file, fa, at, argv, envp);
  Env e;
  if (!build_env(envp, &e)) return ENOMEM;
  pid_t child = 0;
  int r = R.posix_spawnp(&child, file, fa, at, argv, e.v);
  if (r == 0) tell_forked(child);
  if (pid) *pid = child;
  return r;
}

}  // extern "C"
#pragma GCC visibility pop
