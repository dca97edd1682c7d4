// The tavrel-sim console: a small command language over one board. The same
// commands run interactively, from a file and inline; with one seed they give
// byte-identical output. The console is also a simulated process of the
// board (open, read, write, ioctl and poll run as its system calls).
#pragma once
#include "board/board.h"

#include <functional>
#include <map>
#include <optional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

struct platform_device;

namespace board {

// What runs the board for the console when more than the bare board is
// there (the device bridge's programs, restarts): see cli/session.h.
class ConsoleHost {
 public:
  virtual ~ConsoleHost() = default;
  // Runs the board, serving its programs, until pred() holds or `max_ns` of
  // virtual time pass; returns pred(). Stops early when a restart is due.
  virtual bool run_until(const std::function<bool()>& pred, twin::ns_t max_ns) = 0;
  // The console's `sleep`.
  virtual void run_for(twin::ns_t dt) = 0;
  // A program asked for a restart that has not been carried out yet.
  virtual bool restart_pending() const = 0;
  // Called after every command: carries out a pending restart.
  virtual void after_command() = 0;
  // Called before every command: lets what runs beside the board (its
  // programs) settle, so that the command sees the same board whatever the
  // host's speed.
  virtual void before_command() {}
  // The user stopped the running command (^C in the shell): waits end
  // early and the rest of the line is dropped.
  virtual bool interrupted() const { return false; }
};

class Console {
 public:
  using Args = std::vector<std::string>;  // args[0] is the command name
  // A command: writes its output to c.out(); returns false after reporting
  // the failure with c.fail().
  using Handler = std::function<bool(Console& c, const Args& args)>;

  struct Settings {
    bool echo = false;   // print each command ("> cmd") before its output
    bool show_log = true;  // print kernel log lines as they appear
    // A system call of the console that has not returned after this much
    // virtual time is interrupted with SIGINT.
    twin::ns_t call_limit_ns = twin::sec(60);
  };

  Console(Board& b, std::ostream& out, Settings s);
  Console(Board& b, std::ostream& out) : Console(b, out, Settings{}) {}
  ~Console();
  Console(const Console&) = delete;

  // Adds (or replaces) a command; later subsystems add theirs this way.
  // runs_board: the command runs the board (refused once it has halted).
  void add_command(const std::string& name, const std::string& usage, const std::string& help, Handler h,
                   bool runs_board = true);

  // Runs one input line: commands separated by ';' (outside quotes), '#'
  // starts a comment. Returns false when any of them failed.
  bool run_line(const std::string& line);
  // Runs every line of a script; continues after a failed command.
  bool run_script(const std::string& text);
  // The same, line by line as they are read (a script file of any size).
  bool run_stream(std::istream& in);
  // The boot script: loads every available board module in board order,
  // then runs the lines `then`. Its commands are echoed ("> cmd") whatever
  // the echo setting.
  bool boot(const std::vector<std::string>& then = {});

  // One command as it ran, for callers that record results (tavrel-sim run
  // --json): while on_command is set, the command's errors and the kernel
  // log lines it brought are kept here instead of being printed, and no
  // "> cmd" echo is printed.
  struct CommandRecord {
    std::string command;
    bool ok = true;  // with a leading '!': the command failed as expected
    std::vector<std::string> errors;
    std::vector<std::string> log;
    twin::ns_t start_ns = 0, end_ns = 0;  // board time
  };
  std::function<void(const CommandRecord&)> on_command;

  // True once a command failed or the board reported a BUG, oops or panic.
  bool failed() const;
  // BUGs, oopses and panics of this board and the boards before a restart.
  unsigned kernel_reports() const;
  int exit_status() const { return failed() ? 1 : 0; }
  // Set by the `exit` / `quit` commands.
  bool quit_requested() const { return quit_; }

  Board& board() { return *b_; }
  // A restart: leave_board() before the board goes (calls in progress are
  // dropped; its kernel reports still count as failures), set_board() once
  // the new one is there.
  void leave_board();
  void set_board(Board& b);
  void set_host(ConsoleHost* h) { host_ = h; }
  ConsoleHost* host() const { return host_; }
  std::ostream& out() { return out_; }
  // Notices of other subsystems' recorders (a capture that ended on its
  // own), printed after each command like the waveform recorder's; and work
  // for the moment the console leaves a board at a restart.
  void add_notice_source(std::function<std::vector<std::string>(Console&)> fn) { notice_sources_.push_back(std::move(fn)); }
  void add_leave_hook(std::function<void(Console&)> fn) { leave_hooks_.push_back(std::move(fn)); }
  // Prints "error: <command>: <text>" and marks the run failed; returns false.
  bool fail(const std::string& text);
  // Prints kernel log lines not shown yet, and the halt notice after a panic.
  void flush_log();

  // Line editing: the words that may complete the last (partial) word of
  // `before_cursor`, which starts with that word's prefix. Command names
  // for the first word; then /dev paths, registers (reg), devices (bind,
  // unbind), modules (insmod, rmmod), kernel services (fail), signals
  // (kill), waveform signals (wave on, wave decode), commands (help), and
  // for any command the literal words of its usage (its sub-commands and
  // options), so commands added with add_command complete as well.
  std::vector<std::string> completions(const std::string& before_cursor);
  std::vector<std::string> command_names() const;

  // Parsing helpers, shared with the commands of other subsystems.
  static std::vector<std::string> split_commands(const std::string& line);
  // Words separated by blanks; "..." is one word with \n \t \r \\ \" \xNN
  // escapes. False (with *err) on an unterminated quote or bad escape.
  // *quoted (optional) tells which words were written in quotes.
  static bool tokenize(const std::string& text, Args* out, std::string* err, std::vector<bool>* quoted = nullptr);
  static std::optional<long long> parse_int(const std::string& s);  // decimal, 0x hex, leading -
  // DATA of write/send: one quoted word is text, otherwise every word is a
  // hex byte ("31", "0x31"). Empty optional (with *err) on bad input.
  static std::optional<std::vector<std::uint8_t>> parse_data(const Args& words, std::string* err);
  static std::string errno_name(long err);  // 2 -> "ENOENT", else "E<n>"
  static std::string format_bytes(const std::vector<std::uint8_t>& data);  // hex and a quoted text
  // DATA starting at word `from` of the current command: one quoted word is
  // its text, otherwise hex bytes.
  std::optional<std::vector<std::uint8_t>> data_words(const Args& a, std::size_t from, std::string* err);
  bool get_fd(const Args& a, std::size_t i, int* fd);
  // Fails with the errno's name when r < 0.
  bool syscall_result(const std::string& what, long r);
  static std::string device_label(const platform_device* p);  // "FPGA_Tavrel_uart.3", "dm8000"
  static platform_device* find_device(const std::string& label);
  // The expect commands (serial N expect, dmesg expect, output expect):
  // run the board until found() holds, at most `timeout_ns` of board time
  // (all of it when the text does not come), or until ^C. Returns found().
  bool wait_for(const std::function<bool()>& found, twin::ns_t timeout_ns);
  // Parses an expect command's optional TIMEOUT (a duration; default 10 s).
  bool expect_timeout(const Args& a, std::size_t i, twin::ns_t* out);
  // Where each expect source was matched last ("serial3", "dmesg",
  // "output100"): the next expect looks at what came after it. A new board
  // starts them afresh.
  std::size_t& expect_cursor(const std::string& source) { return expect_cursors_[source]; }
  // Reports an expect that timed out with what was seen since its cursor.
  bool expect_failed(const std::string& text, twin::ns_t waited_ns, const std::string& seen);
  // "\"text\"" with C escapes; long texts keep their last `max` characters.
  static std::string quote(const std::string& text, std::size_t max = 240);

  // The signals of the current or last waveform recording (wave on, off,
  // decode).
  std::vector<std::string>& wave_signals() { return wave_signals_; }

  // Runs a system call of the console process with the call limit; on
  // return *result is its value. False when it had to be interrupted and
  // still did not return (the call stays pending).
  bool console_call(const std::string& what, const std::function<twin::Process::Call()>& start, long* result);
  // A buffer in the console process's user memory for the command's calls
  // (zeroed, or holding `data`): unmapped once the command is over and no
  // call of the console may still use it.
  std::uint64_t user_buffer(std::size_t n);
  std::uint64_t user_copy(const void* data, std::size_t n);

 private:
  void release_user_buffers();
  struct Command {
    std::string usage;
    std::string help;
    Handler fn;
    bool runs_board;
  };
  bool dispatch(const Args& args);
  void add_builtin_commands();
  void add_world_commands();  // serial, relay, led, key, wave (world_commands.cpp)
  void add_ir_commands();     // ir (ir_commands.cpp)
  void report_pending();

  Board* b_;
  ConsoleHost* host_ = nullptr;
  unsigned earlier_reports_ = 0;  // BUGs, oopses and panics of boards before a restart
  std::ostream& out_;
  Settings settings_;
  std::map<std::string, Command> commands_;
  std::string current_;  // command being run (error prefix)
  std::vector<bool> quoted_;  // of the current command's words
  std::vector<std::string> pending_log_;
  CommandRecord* record_ = nullptr;  // the command being recorded
  std::map<std::string, std::size_t> expect_cursors_;
  std::vector<std::string> wave_signals_;
  bool failed_ = false;
  bool quit_ = false;
  bool halt_reported_ = false;
  std::optional<twin::Process::Call> pending_call_;
  std::string pending_what_;
  std::vector<std::pair<std::uint64_t, std::size_t>> user_buffers_;  // of the console process
  std::uint64_t bugs_seen_ = 0;
  std::vector<std::function<std::vector<std::string>(Console&)>> notice_sources_;
  std::vector<std::function<void(Console&)>> leave_hooks_;
};

}  // namespace board
