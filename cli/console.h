// The tavrel-sim console: a small command language over one board. The same
// commands run interactively, from a file and inline; with one seed they give
// byte-identical output. The console is also a simulated process of the
// board (open, read, write, ioctl and poll run as its system calls).
#pragma once
#include "board/board.h"

#include <functional>
#include <map>
#include <memory>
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

class Console;

// A console command as its group registers it.
struct Command {
  using Args = std::vector<std::string>;  // args[0] is the command name
  std::string name;
  // The syntax on the first line ("wave [on FILE | off | ...]"); a command
  // of several forms may add one line a form: its syntax, two blanks or
  // more, what it does (see Console::usage_error).
  std::string usage;
  std::string summary;  // what `help` lists; the detail is in the usage
  // Writes its output to c.out(); returns false after reporting the
  // failure with c.fail() or c.usage_error().
  std::function<bool(Console& c, const Args& args)> run;
  bool runs_board = true;  // runs the board: refused once it has halted
  // Completion of the next word after `words` (the whole words typed, the
  // name first) beyond the literal words of the usage, which complete
  // without code of their own; may be empty.
  std::function<std::vector<std::string>(Console& c, const Args& words)> complete;
};

// A group of console commands and what they keep between commands. The
// console owns its groups; each lives in a file of its own beside the
// console (cli/*_commands.cpp).
class CommandGroup {
 public:
  virtual ~CommandGroup() = default;
  virtual std::vector<Command> commands() = 0;
  // Lines printed after each command, after its kernel log lines (a
  // recording that ended on its own).
  virtual std::vector<std::string> notices(Console&) { return {}; }
  // The console leaves the board (a restart): what belongs to the board
  // ends, with a line saying so. Groups leave in reverse order of adding.
  virtual void leave_board(Console&) {}
  // A new board is there: what referred to the old one starts afresh.
  virtual void new_board(Console&) {}
};

class Console {
 public:
  using Args = Command::Args;
  using Handler = decltype(Command::run);

  struct Settings {
    bool echo = false;     // print each command ("> cmd") before its output
    bool show_log = true;  // print kernel log lines as they appear
    // A system call of the console that has not returned after this much
    // virtual time is interrupted with SIGINT.
    twin::ns_t call_limit_ns = twin::sec(60);
    // Where "error: ..." lines go (nullptr: the output). The output is
    // flushed first, so that the two keep their order on one terminal.
    std::ostream* errors = nullptr;
  };

  Console(Board& b, std::ostream& out, Settings s);
  Console(Board& b, std::ostream& out) : Console(b, out, Settings{}) {}
  ~Console();
  Console(const Console&) = delete;

  // Adds a group and its commands (a command of the same name is
  // replaced). The console adds its own groups: the console's words, the
  // kernel's, the console process's calls, the world's, IR and Ethernet.
  void add_group(std::unique_ptr<CommandGroup> g);
  // One command of no group (a test's).
  void add_command(const std::string& name, const std::string& usage, const std::string& summary, Handler h,
                   bool runs_board = true);
  const Command* find_command(const std::string& name) const;
  const std::map<std::string, Command>& commands() const { return commands_; }

  // Runs one input line: commands separated by ';' (outside quotes), '#'
  // (outside quotes) starts a comment. Returns false when any of them failed.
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
  void request_quit() { quit_ = true; }

  Board& board() { return *b_; }
  // A restart: leave_board() before the board goes (calls in progress are
  // dropped; its kernel reports still count as failures), set_board() once
  // the new one is there.
  void leave_board();
  void set_board(Board& b);
  void set_host(ConsoleHost* h) { host_ = h; }
  ConsoleHost* host() const { return host_; }
  std::ostream& out() { return out_; }
  // Prints "error: <command>: <text>" and marks the run failed; returns false.
  bool fail(const std::string& text);
  // Fails with "usage: ..." from the running command's registered usage:
  // its first line; with `form`, the forms whose literal words start with
  // those words (usage_error({"peer"}): "usage: serial N peer BAUD,... |
  // serial N peer follow"). The forms are the usage's detail lines, or the
  // alternatives of a one-line usage ("dmesg [-c] | dmesg expect TEXT").
  bool usage_error(const std::vector<std::string>& form = {});
  // Prints kernel log lines not shown yet, and the halt notice after a panic.
  void flush_log();

  // Line editing: the words that may complete the last (partial) word of
  // `before_cursor`, which starts with that word's prefix. Command names
  // for the first word; /dev paths for a word that starts with '/'; else
  // the literal words of the command's usage (its sub-commands and
  // options), so that every command completes without code of its own,
  // and what its completer adds (registers, devices, modules, signals).
  std::vector<std::string> completions(const std::string& before_cursor);
  std::vector<std::string> command_names() const;

  // Parsing helpers, shared with the commands of other subsystems.
  static std::vector<std::string> split_commands(const std::string& line);
  // Words separated by blanks; "..." is one word with \n \t \r \0 \\ \" \xNN
  // escapes, '...' one word as it is (no escapes, as in a shell). False
  // (with *err) on an unterminated quote or bad escape.
  // *quoted (optional) tells which words were written in quotes.
  static bool tokenize(const std::string& text, Args* out, std::string* err, std::vector<bool>* quoted = nullptr);
  static std::optional<long long> parse_int(const std::string& s);  // decimal, 0x hex, leading -
  // DATA of write/send: one quoted word is text, otherwise every word is a
  // hex byte ("31", "0x31"). Empty optional (with *err) on bad input.
  static std::optional<std::vector<std::uint8_t>> parse_data(const Args& words, std::string* err);
  static std::string errno_name(long err);                                 // 2 -> "ENOENT", else "E<n>"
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
  // Each expect command keeps where its source was matched last: the next
  // expect looks at what came after it, and a new board starts it afresh.
  bool expect_timeout(const Args& a, std::size_t i, twin::ns_t* out);
  // Reports an expect that timed out with what was seen since its cursor.
  bool expect_failed(const std::string& text, twin::ns_t waited_ns, const std::string& seen);
  // "\"text\"" with C escapes; long texts keep their last `max` characters.
  static std::string quote(const std::string& text, std::size_t max = 240);
  // "60.000000": a span of virtual time in seconds.
  static std::string seconds_text(twin::ns_t ns);
  // The longest wait of a command (sleep, a TIMEOUT).
  static constexpr twin::ns_t SLEEP_MAX_NS = twin::sec(24 * 3600);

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
  void add(Command cmd);
  bool dispatch(const Args& args);
  void report_pending();

  Board* b_;
  ConsoleHost* host_ = nullptr;
  unsigned earlier_reports_ = 0;  // BUGs, oopses and panics of boards before a restart
  std::ostream& out_;
  Settings settings_;
  std::vector<std::unique_ptr<CommandGroup>> groups_;
  std::map<std::string, Command> commands_;
  std::string current_;       // command being run (error prefix)
  std::vector<bool> quoted_;  // of the current command's words
  std::vector<std::string> pending_log_;
  CommandRecord* record_ = nullptr;  // the command being recorded
  bool failed_ = false;
  bool quit_ = false;
  bool halt_reported_ = false;
  std::optional<twin::Process::Call> pending_call_;
  std::string pending_what_;
  std::uint64_t bugs_seen_ = 0;
  std::vector<std::pair<std::uint64_t, std::size_t>> user_buffers_;  // of the console process
  void release_user_buffers();
};

}  // namespace board
