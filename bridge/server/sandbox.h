// The board programs' sandbox: the namespaces every board program runs in,
// whether started from the console, forked by another board program or
// attached from another terminal, statically linked or not.
//
// What a program sees there (the mount namespace of the board's):
//  - /server and /var are the board root's server/ and var/;
//  - /dev is the board's: a tmpfs of its own holding the board's nodes as
//    the device manager makes and removes them (node_made, node_removed),
//    and the host's null, zero, full, random, urandom, tty, ptmx, pts/ and
//    the links fd, stdin, stdout, stderr; shm/ is an empty tmpfs of the
//    board's; /dev itself is read-only to the programs;
//  - everything else is the host's tree, read-only, except the board root,
//    /tmp and the other writable directories of the config (by default
//    default_writable(): /tmp, $TMPDIR and the directory the twin was
//    started from, unless that is "/");
//  - /proc is the host's (no pid namespace: board programs keep their host
//    pids), with /proc/sys, /proc/sysrq-trigger, /proc/irq and /proc/bus
//    read-only; /sys is read-only.
//
// Who the programs are:
//  - twin run as root: a mount namespace only; programs are root without
//    the capabilities that reach past the sandbox (mounts and namespaces,
//    device nodes, raw I/O, the clock, modules, ptrace...: see kKeptCaps in
//    sandbox.cpp), so they can neither undo it nor reach the host's tree
//    through /proc/PID/root of a host process;
//  - otherwise: a user namespace the sandbox makes (the twin's uid and gid
//    mapped to themselves), owning the mount namespace; programs run as the
//    twin's user with no capability at all.
//
// The network: by default the host's. SandboxNet names a network namespace
// for the board: `path` joins an existing one (a /proc/PID/ns/net or a
// bind-mounted namespace file), `fresh` makes a new one inside the
// sandbox's user namespace, if any, which the sandbox keeps (net_fd()).
// Board programs and attached programs then run in it, and /sys shows it.
// Where the twin is not root only `fresh` can be used: a process of a user
// namespace cannot enter a network namespace owned by another.
//
// How it is held: make() forks a keeper process that builds the namespaces
// and stays in them; the sandbox holds descriptors of the namespaces, and
// the keeper answers `tavrel-sim attach` (join_board) with the same
// descriptors over a socket in the bridge's private directory, so that a
// program started from another terminal lands in the same sandbox. The
// keeper ends with the sandbox (or with the twin).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bridge {

struct SandboxNet {
  std::string path;    // a network namespace to join; empty: none
  bool fresh = false;  // make a new one for the board (ignored when path is set)
};

struct SandboxConfig {
  std::string root;  // the board root (absolute): server/ and var/ become /server and /var
  // The bridge's private directory (mode 0700, absolute): the keeper's
  // socket for join_board goes there.
  std::string dir;
  // Host directories that stay writable besides the board root. Missing
  // ones, "/", and those under /proc, /sys, /dev, /server or /var are
  // left out.
  std::vector<std::string> writable = default_writable();
  // Host device nodes bound into the board's /dev besides the ordinary
  // ones, at their own path ("/dev/net/tun").
  std::vector<std::string> devices;
  SandboxNet net;
  // Test hook: a user namespace even when the twin is root.
  bool force_user_ns = false;

  static std::vector<std::string> default_writable();
};

class Sandbox {
 public:
  // Builds the board's namespaces; nullptr with *err set when that is not
  // possible here.
  static std::unique_ptr<Sandbox> make(const SandboxConfig& config, std::string* err);
  // Whether a sandbox can be made on this host by this user: "" if so, else
  // why not (a trial in a child process, done once).
  static std::string unavailable();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const SandboxConfig& config() const { return config_; }
  // Programs run in a user namespace of the sandbox's.
  bool user_ns() const { return user_fd_ >= 0; }
  // The namespaces (-1: none of the sandbox's own: the host's).
  int user_fd() const { return user_fd_; }
  int mnt_fd() const { return mnt_fd_; }
  int net_fd() const { return net_fd_; }
  pid_t keeper() const { return keeper_; }
  // Where join_board asks for the namespaces.
  const std::string& socket_path() const { return sock_path_; }

  // In a child between fork and exec (async-signal-safe): enters the
  // sandbox (user namespace first, then the mount and network namespaces)
  // and, for root, gives up the capabilities that reach past it. 0, or
  // -errno. The working directory is then "/".
  int enter() const;
  // In a forked child (async-signal-safe): enters the user namespace, if
  // any, and the namespaces of `nstypes` (CLONE_NEWNET, CLONE_NEWNS) only,
  // keeping the capabilities: for helpers of the twin's that must act
  // inside (making a network interface in the board's namespace). 0 or
  // -errno.
  int join(int nstypes) const;

  // The device manager made or removed /dev/NAME (NAME without '/'): the
  // board's /dev follows. Names of the host's entries there are refused.
  // 0 or -errno.
  int node_made(const std::string& name, unsigned major, unsigned minor, unsigned mode);
  int node_removed(const std::string& name);

  // For `tavrel-sim attach`, in its own process (single-threaded): joins
  // the sandbox of the board whose bridge directory is `dir`, as enter()
  // does. 1 when that board has no sandbox (its twin runs its programs
  // unconfined), 0 when joined, -1 with *err.
  static int join_board(const std::string& dir, std::string* err);

 private:
  Sandbox() = default;
  SandboxConfig config_;
  int user_fd_ = -1, mnt_fd_ = -1, net_fd_ = -1;
  int dev_fd_ = -1;  // the board's /dev, through a writable mount of its own
  int ctl_ = -1;     // to the keeper: it ends when this closes
  pid_t keeper_ = -1;
  std::string sock_path_;
  std::uint64_t keep_caps_ = 0;  // the capabilities root keeps (root only)
  int cap_last_ = 40;            // the host's highest capability number
  bool root_ = false;            // no user namespace: programs are root
};

}  // namespace bridge
