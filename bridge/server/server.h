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
// The board loop policy: virtual time advances only while every board
// program is waiting inside the board (a request pending), or has been
// outside it longer than the grace period (a program waiting on its
// terminal must not freeze the board). step() is one round of that loop;
// run_for() and run_until() are the loops the console's commands use.
#pragma once
#include <twin/kernel.h>
#include <twin/process.h>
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
  // How long a board program may stay outside the board (wall clock)
  // before virtual time moves on without it.
  std::int64_t grace_wall_ns = 50'000'000;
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
  // One round: takes new connections and requests, starts and finishes
  // board calls, and advances virtual time, at most to `limit`, while the
  // policy allows. When time may not advance (a program is outside within
  // its grace, or nothing is due before `limit`), waits up to
  // `wall_wait_ns` for a client (or for `extra_fd`, if given, to become
  // readable). Returns true if `extra_fd` is readable.
  bool step(twin::ns_t limit, std::int64_t wall_wait_ns, int extra_fd = -1);
  // The console's `sleep`: runs the board until virtual time `until`.
  void run_until_time(twin::ns_t until);
  void run_for(twin::ns_t dt) { run_until_time(k_.now() + dt); }
  // Runs until pred() holds or `max_ns` of virtual time pass; returns pred().
  bool run_until(const std::function<bool()>& pred, twin::ns_t max_ns);
  // Whether virtual time may advance now.
  bool time_may_advance();
  // Nothing is left to happen: no task is runnable, no event is due, every
  // board program waits inside the board and none is on its way. Only
  // something from outside (a pty, an attached program) can change that.
  bool idle();

  // A host process started for the board, before it connects: its time
  // outside counts from now, and the clock waits for it (within the grace)
  // until gone() says its end was collected.
  void expect(pid_t pid, const std::string& name);
  // The process has ended and its exit status was collected.
  void gone(pid_t pid);
  // A signal was just sent to the program: the clock waits (within the
  // grace) until it has reacted, so that the signal meets it where it is.
  void hold(pid_t pid);

  // ---- what the board programs did ----
  const std::vector<SyslogRecord>& syslog() const { return syslog_; }
  // "Jan  1 00:00:07 tavrel mydaemon[1234]: text" lines (board time), the
  // pid (with LOG_PID) as `pid_of` names it (default: the host pid).
  std::string syslog_text(const std::function<long(pid_t)>& pid_of = nullptr) const;
  const std::vector<twin::ns_t>& syncs() const { return syncs_; }
  struct RebootRequest { twin::ns_t t; pid_t pid; std::uint32_t cmd; };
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

  // Called once per round (the program runner drains its programs' output
  // there); `fds` are waited on as well.
  void set_pump(std::function<void()> fn, std::function<std::vector<int>()> fds);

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

  void make_dirs();
  void poll_io(int timeout_ms, int extra_fd, bool* extra_ready);
  void accept_clients();
  void on_ctl(Client& c);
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
  void serve_list_dev(Client& c, const Message& m);
  void reply(Client& c, long result, const std::int64_t* a = nullptr, const void* pay = nullptr,
             std::size_t plen = 0, int fd = -1);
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
  void announce(pid_t pid);  // a client forked a child
  bool live_client(pid_t pid) const;

  twin::Kernel& k_;
  ServerOptions opts_;
  std::string dir_, sock_path_, root_, preload_, token_;
  int listen_fd_ = -1;
  std::vector<std::unique_ptr<Client>> clients_;
  // Processes the clock must wait for that have no live connection: started
  // or forked but not attached yet, or ended but not yet collected by
  // whoever started them (`reaped` false until gone()). Wall time since.
  struct Tracked { std::int64_t since; bool started_here; };
  std::map<pid_t, Tracked> tracked_;
  std::vector<pid_t> ended_;  // recently ended clients (a late Forked is ignored)
  std::map<std::uint64_t, std::unique_ptr<File>> files_;
  std::unique_ptr<Runner> helper_;  // releases and stray writes nobody's call covers
  std::vector<SyslogRecord> syslog_;
  std::vector<twin::ns_t> syncs_;
  std::vector<RebootRequest> reboots_;
  std::function<void()> pump_;
  std::function<std::vector<int>()> pump_fds_;
  std::uint64_t requests_ = 0;
  std::uint64_t activity_ = 0;  // requests, replies, ends: a round with any does not move time
  bool in_pump_ = false;
};

}  // namespace bridge
