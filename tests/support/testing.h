// Test harness: a GoogleTest fixture that boots one board per test, with
// helpers for modules, system calls of simulated processes with user
// buffers, virtual time, and exact assertions on log lines and registers.
//
// Every kernel BUG, oops or panic of any board becomes a test failure with
// the report text and the seed (the global report hook); ExpectReports
// collects them instead, for tests that plant a fault on purpose.
#pragma once
#include "board/board.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace board::testing {

// Installs the hook that turns kernel reports into ADD_FAILURE (idempotent).
void install_report_hook();

// The seed of the boards of this test run: $TAVREL_SEED, else 1.
std::uint64_t test_seed();

// While alive, kernel reports are collected here instead of failing the test.
class ExpectReports {
 public:
  ExpectReports();
  ~ExpectReports();
  ExpectReports(const ExpectReports&) = delete;
  const std::vector<std::string>& reports() const { return reports_; }

 private:
  std::vector<std::string> reports_;
  std::function<void(const std::string&)> saved_;
};

struct ReadResult {
  long result = 0;                 // bytes read or negative errno
  std::vector<std::uint8_t> data;  // the bytes read
  std::string text() const { return std::string(data.begin(), data.end()); }
};

class BoardTest : public ::testing::Test {
 protected:
  BoardTest();
  ~BoardTest() override;
  void SetUp() override;
  void TearDown() override;
  // Options of the board SetUp boots; override to change them.
  virtual BoardOptions board_options();

  Board& board() { return *board_; }
  twin::Kernel& kernel() { return board_->kernel(); }
  twin::Process& console() { return board_->console(); }
  twin::Process& spawn(const std::string& name) { return board_->spawn(name); }

  // Modules (as the console process). Return the kernel's result.
  int insmod(const std::string& name, const std::vector<std::string>& params = {});
  int rmmod(const std::string& name);

  // System calls of process p (default: the console). Data go through the
  // process's user memory, as a program's buffers would.
  int open(const std::string& path, int flags, twin::Process* p = nullptr);
  int close(int fd, twin::Process* p = nullptr);
  ReadResult read(int fd, std::size_t n, twin::Process* p = nullptr);
  long write(int fd, const std::string& data, twin::Process* p = nullptr);
  long write(int fd, const std::vector<std::uint8_t>& data, twin::Process* p = nullptr);
  long ioctl(int fd, unsigned cmd, unsigned long arg, twin::Process* p = nullptr);
  // ioctl with `buf` copied into user memory; *buf receives its contents after the call.
  long ioctl_buf(int fd, unsigned cmd, std::vector<std::uint8_t>* buf, twin::Process* p = nullptr);
  // A user address with no mapping behind it (for EFAULT paths).
  static constexpr std::uint64_t BAD_USER_ADDR = 0x7ff00000;

  // Virtual time.
  void run_for(twin::ns_t dt) { board_->run_for(dt); }
  bool run_until(const std::function<bool()>& pred, twin::ns_t max_ns) { return board_->run_until(pred, max_ns); }
  twin::ns_t now() const { return board_->now(); }

  // Kernel log: completed line texts (without level prefix), and a mark to
  // look only at lines that came after it.
  std::vector<std::string> log_lines() const;
  std::size_t log_mark() const;
  std::vector<std::string> log_since(std::size_t mark) const;
  void expect_log_line(const std::string& text, const char* file = __builtin_FILE(), int line = __builtin_LINE());
  void expect_no_log_line(const std::string& text, const char* file = __builtin_FILE(), int line = __builtin_LINE());
  // The lines after `mark` are exactly `lines`, in order.
  void expect_log_since(std::size_t mark, const std::vector<std::string>& lines, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE());

  // A load failing at each of a character-device module's set-up steps
  // (number region, class, platform driver) returns -ENOMEM, logs nothing,
  // probes nothing (no write to any register in `untouched`), leaves the
  // module unloaded, no node and no driver data on `device`; the next load
  // gets the device number of a clean load (a region not given back would
  // push the dynamic major down) and its last log line is
  // registered(devt). Anything a failed init leaves behind is a BUG report.
  void expect_failed_loads_leave_nothing(const std::string& module, const std::string& node, const std::string& device,
                                         const std::vector<std::string>& untouched,
                                         const std::function<std::string(std::uint32_t devt)>& registered);

  // Registers by name (as `reg NAME` reads them, no side effects on the trace).
  std::uint32_t reg(const std::string& name);
  void expect_reg(const std::string& name, std::uint32_t value, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE());

 private:
  std::unique_ptr<Board> board_;
};

}  // namespace board::testing
