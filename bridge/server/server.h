// The twin's side of the device bridge: serves the board programs (real
// host processes running with libtavrel_preload.so) from the board's own
// thread. See protocol.h for the wire format.
//
// Each client process gets a simulated process of its own (made on first
// contact) whose user memory is the client's real address space, so the
// drivers copy to and from the caller's buffers during the call. A request
// runs as a system call of that process; a blocking one simply stays
// pending until the board wakes it.
//
// The board loop policy: virtual time advances only when no board program
// holds the clock. A program holds it
//  - while it is starting: started from the console, forked, or announced
//    an exec, until it has reached the board (its hello) or ended, whatever
//    the grace;
//  - while it is outside the board (between a reply and its next request,
//    ending, or taking a signal) for the grace period, and after that as
//    long as the host shows it busy (on a CPU, waiting for one, or in an
//    uninterruptible wait), however slow the host is;
// and no longer once it is waiting inside the board (a request pending) or
// has stayed idle on the host (not run at all) past the grace: it waits on
// its terminal, a pipe, a socket, which must not freeze the board. Two
// bounds keep a runaway from freezing it: a program busy outside the board
// (or before reaching it) for kBusyCpuMaxNs of its own CPU time, or one
// that has not reached the board and has been idle for kStartIdleMinNs
// (statically linked, set-user-ID: the library never enters it), no longer
// holds the clock.
// step() is one round of that loop; run_for() and run_until() are the loops
// the console's commands use.
#pragma once
#include <twin/kernel.h>
#include <twin/process.h>
#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct file;

namespace bridge {

struct ServerOptions {
  // Host directory of the board's files (/server, /var); empty: a fresh
  // directory is made under $TMPDIR (see Server::root()).
  std::string root;
  // How long (wall clock) a board program outside the board holds the
  // clock before the host is asked whether it is busy; and so how long one
  // idle on the host (asleep on its terminal, a pipe, a socket) still holds
  // it: the host's own hand-offs to it (terminal input, a signal) get there
  // within it even on a loaded machine.
  std::int64_t grace_wall_ns = 20'000'000;
  // The preload library; empty: the one built with this tree, or
  // $TAVREL_PRELOAD.
  std::string preload;
  // Board CLOCK_REALTIME at power-on, in seconds since the epoch (the board
  // has no battery-backed clock: 0 by default).
  std::int64_t realtime_epoch_s = 0;
};

struct SyslogRecord {
  twin::ns_t t;
  int priority;  // facility | level
  pid_t pid;
  int option;
  std::string ident;
  std::string text;
};

struct ClientInfo {
  pid_t pid;
  std::string name;
  bool connected;  // false: announced (spawned or forked) but not attached yet
  bool inside;     // a request is pending in the board
  std::string op;  // the pending request ("read", "sleep"...) or ""
};

class Server {
 public:
  explicit Server(twin::Kernel& k, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  twin::Kernel& kernel() { return k_; }
  const ServerOptions& options() const { return opts_; }
  // The private directory (mode 0700) holding the socket and the env file.
  const std::string& private_dir() const { return dir_; }
  const std::string& socket_path() const { return sock_path_; }
  const std::string& root() const { return root_; }
  const std::string& preload_path() const { return preload_; }
  // Entries ("NAME=value") a board program's environment needs.
  std::vector<std::string> client_env() const;

  // ---- the board loop ----
  // A program busy outside the board for this much of its own CPU time
  // (a loop that never comes back) no longer holds the clock.
  static constexpr std::int64_t kBusyCpuMaxNs = 10'000'000'000;
  // A program that has not reached the board and has not run at all for
  // this long (or the grace, if longer) no longer holds the clock.
  static constexpr std::int64_t kStartIdleMinNs = 10'000'000'000;

  // One round: takes new connections and requests, starts and finishes
  // board calls, and, when nothing happened, advances virtual time, at most
  // to `limit`, if no program holds the clock. Otherwise waits up to
  // `wall_wait_ns` for a client (or for `extra_fd`, if given, to become
  // readable). Returns true if `extra_fd` is readable.
  bool step(twin::ns_t limit, std::int64_t wall_wait_ns, int extra_fd = -1);
  // The console's `sleep`: runs the board until virtual time `until`.
  void run_until_time(twin::ns_t until);
  void run_for(twin::ns_t dt) { run_until_time(k_.now() + dt); }
  // What run_until does when no program holds the clock and nothing is due
  // on the board before its limit.
  enum class WhenIdle {
    kAdvance,  // the clock goes to the limit
    // returns: nothing is left to happen (a console call that cannot
    // return; without programs the kernel's run_until does the same)
    kReturn,
    // waits (wall clock) while a board program is outside the board: there
    // is nothing to wait for but the program (`exec`); with every program
    // inside the board it returns as kReturn does
    kWait,
  };
  // Runs until pred() holds or `max_ns` of virtual time pass (-1: the
  // kernel's run guard); returns pred(). pred() is looked at after every
  // round, before the clock moves: a call that ends in a round takes no
  // more virtual time than it took.
  bool run_until(const std::function<bool()>& pred, twin::ns_t max_ns, WhenIdle idle = WhenIdle::kAdvance);
  // Whether virtual time may advance now (no program holds the clock).
  bool time_may_advance();
  // Serves the programs, without moving the clock, until none holds it
  // (none starting, none outside the board within its grace or busy on the
  // host) or stop() holds: what they do on their own before the console's
  // next command is over by then, however slow the host is.
  void settle(const std::function<bool()>& stop = nullptr);

  // A host descriptor the board loop waits on besides its clients (a tap
  // device, a terminal): `ready` runs on the board's thread, with poll's
  // revents, whenever the descriptor is ready for `events`; what it does
  // counts as activity (the clock does not move in that round). `hold`, if
  // given, tells whether the clock must wait for the descriptor's far end:
  // how long (wall ns) it may still answer; 0 or less: not now, but it may
  // answer at any moment (the loop looks every millisecond). Without `hold`
  // the descriptor is looked at whenever the loop looks. Returns an id for
  // unwatch(); may be called from `ready`.
  int watch(int fd, short events, std::function<void(short revents)> ready,
            std::function<std::int64_t()> hold = nullptr);
  void unwatch(int id);

  // A host process started for the board, before it connects: the clock
  // waits for it until it reaches the board or ends. It stays listed until
  // gone() says its end was collected.
  void expect(pid_t pid, const std::string& name);
  // A host process that is no board program (a LAN-side tool) started by
  // the caller, until gone(). `starting`: the clock waits for it as for a
  // program starting, until host_reached() (it has done what it was
  // waited for) or its end; then, or without `starting`, as for a program
  // outside the board (the grace, then while the host shows it busy).
  void expect_host(pid_t pid, bool starting);
  void host_reached(pid_t pid);
  // The process has ended and its exit status was collected.
  void gone(pid_t pid);
  // A signal was just sent to the program: the clock waits until it has
  // reacted (as for a program outside the board), so that the signal meets
  // it where it is.
  void hold(pid_t pid);

  // ---- what the board programs did ----
  const std::vector<SyslogRecord>& syslog() const { return syslog_; }
  // "Jan  1 00:00:07 tavrel mydaemon[1234]: text" lines (board time), the
  // pid (with LOG_PID) as `pid_of` names it (default: the host pid).
  std::string syslog_text(const std::function<long(pid_t)>& pid_of = nullptr) const;
  const std::vector<twin::ns_t>& syncs() const { return syncs_; }
  struct RebootRequest {
    twin::ns_t t;
    pid_t pid;
    std::uint32_t cmd;
  };
  const std::vector<RebootRequest>& reboots() const { return reboots_; }
  // Called on the board's thread when a program restarts (or halts) the
  // board. The server then ends every board program, as the restart would.
  std::function<void(const RebootRequest&)> on_reboot;
  // A restart request of program `pid` that came as a raw system call
  // (caught by the programs' system-call filter), decided as libc's reboot
  // is: -EINVAL for an unknown command, 0 for the Ctrl-Alt-Del switches, 1
  // when the board goes down (recorded, on_reboot called, the programs
  // ended).
  int reboot_from(pid_t pid, std::uint32_t cmd);

  std::vector<ClientInfo> clients() const;
  std::size_t open_files() const { return files_.size(); }
  // Requests served so far (tests and the benchmark).
  std::uint64_t requests() const { return requests_; }
  // Requests that came by a lane (protocol.h), and reads among them whose
  // bytes went with the reply.
  std::uint64_t lane_requests() const { return lane_requests_; }
  std::uint64_t staged_reads() const { return staged_reads_; }
  // Processes that have attached so far (their first hello).
  std::uint64_t hellos() const { return hellos_; }

  // Called once per round (the program runner drains its programs' output
  // there); the descriptors `fds` appends are waited on as well.
  void set_pump(std::function<void()> fn, std::function<void(std::vector<int>&)> fds);

  // Sends `sig` to every board program (host processes).
  void signal_all(int sig);
  // After signal_all(SIGKILL): serves the board, without moving its clock,
  // until every program has ended and given back its files, so that what
  // their ends do in the board (a driver's release) is over before anything
  // else happens; at most `wall_max_ns` of wall time.
  void await_programs_gone(std::int64_t wall_max_ns);

 private:
  struct Job;
  struct Runner;
  struct Client;
  struct File;
  struct Message;
  // The host's view of a program outside the board, from one look to the
  // next (see holding()).
  struct Look {
    std::int64_t last = -1;         // wall time of the last look; -1: none yet
    int idle = -1;                  // looks in a row that found it idle (-1: no look yet)
    std::uint64_t cpu = 0;          // its CPU time at the last look that found it busy
    std::int64_t cpu_base = -1;     // its CPU time at the first look of this stretch
    std::int64_t children_at = -1;  // the look after which its children were last looked for
  };
  static constexpr int kIdleLooks = 3;
  // Who holds the clock, from holding().
  struct Hold {
    bool held = false;
    bool outside = false;              // a live program is outside the board without holding the clock
    std::int64_t look_in = INT64_MAX;  // wall ns until the answer may change by itself
  };
  enum class Moved { kActivity, kTime, kWaited, kNothingLeft };

  void make_dirs();
  // Takes in what has arrived, without waiting: connections, requests,
  // ends, the pump. Returns true if `extra_fd` is readable.
  // `look`: false when the round's wait will look anyway (it follows a wait
  // that served what it brought).
  bool serve(int extra_fd, bool quiet = false, bool look = true);
  // The second half of a round, after a serve() in which nothing happened:
  // advances the clock if no program holds it, else waits.
  Moved move_on(twin::ns_t limit, std::int64_t wall_wait_ns, int extra_fd, WhenIdle idle, bool* extra,
                const std::function<bool()>* pred = nullptr);
  // The clock may move and nothing waits outside the board for a look at
  // the bridge: runs the board through its events (the kernel's own loop,
  // as without programs), until a call has returned (a reply for a
  // program), pred() holds, nothing is due by `limit`, or the bridge is due
  // a look (`look_ns` of wall time).
  void run_board(twin::ns_t limit, const std::function<bool()>* pred, std::int64_t look_ns);
  Hold holding();
  // A program outside the board since `since` (wall): does it hold the
  // clock, and when to look again (*look_in).
  bool outside_holds(pid_t pid, std::int64_t since, Look& look, std::int64_t now, std::int64_t* look_in);
  bool still_busy(pid_t pid, Look& look, std::int64_t now, std::int64_t every, std::int64_t* look_in);
  // A program that has not reached the board yet, since `since`.
  bool starting_holds(pid_t pid, std::int64_t since, Look& look, std::int64_t now, std::int64_t* look_in);
  // Children of an idle program that nobody announced (system(), popen():
  // libc's own spawns) are announced now; true if there was one.
  bool announce_children(pid_t pid);
  void poll_io(int timeout_ms, int extra_fd, bool* extra_ready);
  void accept_clients();
  void on_ctl(Client& c);
  // A request waiting on the client's lane, if any (false: none).
  bool on_lane(Client& c);
  void close_lane(Client& c);
  void on_conn(File& f, bool hup);
  void on_exit(Client& c);
  void handle(Client& c, const std::vector<char>& msg, int passed_fd);
  // One handler per request (handlers.cpp).
  void serve_hello(Client& c, const Message& m);
  void serve_open(Client& c, const Message& m);
  void serve_close(Client& c, const Message& m);
  void serve_file_call(Client& c, const Message& m);
  void serve_getfl(Client& c, const Message& m);
  void serve_stat(Client& c, const Message& m);
  void serve_poll(Client& c, const Message& m);
  void serve_sleep(Client& c, const Message& m);
  void serve_clock(Client& c, const Message& m);
  void serve_syslog(Client& c, const Message& m);
  void serve_sync(Client& c, const Message& m);
  void serve_reboot(Client& c, const Message& m);
  void serve_forked(Client& c, const Message& m);
  void serve_exec(Client& c, const Message& m);
  void serve_list_dev(Client& c, const Message& m);
  void serve_lane(Client& c, const Message& m);
  void reply(Client& c, long result, const std::int64_t* a = nullptr, const void* pay = nullptr, std::size_t plen = 0,
             int fd = -1);
  void reply(Client& c, long result, const std::int64_t* a, const void* pay, std::size_t plen, const int* fds, int nfd);
  void run_jobs();
  void submit(Runner& r, std::function<long()> fn, std::function<void(long)> done);
  Runner& runner_for(Client& c);
  File* file_of(std::uint64_t ino);
  void release_if_unheld(File& f, Runner& r, std::function<void()> done);
  void drop_client(Client& c);
  void collect();
  std::unique_ptr<twin::Process> make_process(pid_t pid, const std::string& name, bool host_memory);
  void reboot_request(Client& c, std::uint32_t cmd);
  void go_down(pid_t pid, std::uint32_t cmd);
  void announce(pid_t pid, pid_t parent);  // a client forked a child
  // A child of `parent` ended: its wait for children ends (now or when it
  // starts).
  void child_ended(pid_t parent);
  bool live_client(pid_t pid) const;

  twin::Kernel& k_;
  ServerOptions opts_;
  std::string dir_, sock_path_, root_, preload_, token_;
  int listen_fd_ = -1;
  std::vector<std::unique_ptr<Client>> clients_;
  // Processes the clock must wait for that have no live connection: started
  // or forked but not attached yet, or (started here) whose connection has
  // ended but whose end gone() has not reported yet. `since`: wall time of
  // the start or of the connection's end; `pidfd` readable once it ended.
  struct Tracked {
    std::int64_t since = 0;
    bool started_here = false;
    bool detached = false;  // started here, attached once, connection gone
    bool ended = false;     // the process has ended (its pidfd said so)
    pid_t parent = 0;       // the client that announced it (0: none)
    int pidfd = -1;
    Look look;
  };
  void track(pid_t pid, bool started_here, pid_t parent);
  void untrack(std::map<pid_t, Tracked>::iterator it);
  std::map<pid_t, Tracked> tracked_;
  std::vector<pid_t> ended_;  // recently ended clients (a late Forked is ignored)
  std::map<std::uint64_t, std::unique_ptr<File>> files_;
  std::unique_ptr<Runner> helper_;  // releases and stray writes nobody's call covers
  std::vector<SyslogRecord> syslog_;
  std::vector<twin::ns_t> syncs_;
  std::vector<RebootRequest> reboots_;
  std::function<void()> pump_;
  std::function<void(std::vector<int>&)> pump_fds_;
  struct Watch {
    int id;
    int fd;
    short events;
    std::function<void(short)> ready;
    std::function<std::int64_t()> hold;
  };
  std::vector<Watch> watches_;
  int next_watch_ = 1;
  // What one look at the bridge polls (kept from look to look).
  struct PollSet {
    std::vector<pollfd> fds;
    std::vector<Client*> ctl, lanes, exits;
    std::vector<pid_t> tracked;
    std::vector<std::uint64_t> files;  // by inode
    std::vector<int> pumped, watched;
  };
  PollSet poll_set_;
  std::vector<char> rx_;    // the message being handled
  bool skip_look_ = false;  // the last round's wait served what it brought
  bool looked_ = true;      // this round's serve() looked at the bridge
  int poll_depth_ = 0;
  std::uint64_t requests_ = 0;
  std::uint64_t lane_requests_ = 0, staged_reads_ = 0;
  std::uint64_t hellos_ = 0;
  std::uint64_t activity_ = 0;  // requests, replies, ends: a round with any does not move time
  bool in_pump_ = false;
};

}  // namespace bridge
