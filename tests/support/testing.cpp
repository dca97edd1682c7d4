#include "tests/support/testing.h"

#include <kernel/core.h>
#include <linux/errno.h>
#include <linux/platform_device.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

namespace board::testing {

namespace {
std::mutex hook_mu;
bool hook_installed = false;

void fail_on_report(const std::string& report) {
  twin::Kernel* k = twin::Kernel::current();
  const unsigned long long seed = k ? k->options().seed : 0;
  ADD_FAILURE() << "kernel report: " << report << "\nreproduce with --seed " << seed;
}

// Boards of any test binary that links the harness fail on reports.
const bool hook_at_start = (install_report_hook(), true);
}  // namespace

void install_report_hook() {
  std::lock_guard<std::mutex> g(hook_mu);
  if (hook_installed) return;
  hook_installed = true;
  twin::Kernel::report_hook() = fail_on_report;
}

std::uint64_t test_seed() {
  const char* s = std::getenv("TAVREL_SEED");
  if (!s || !*s) return 1;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, 0);
  return (end && *end == '\0') ? v : 1;
}

ExpectReports::ExpectReports() {
  install_report_hook();
  saved_ = twin::Kernel::report_hook();
  twin::Kernel::report_hook() = [this](const std::string& r) { reports_.push_back(r); };
}

ExpectReports::~ExpectReports() { twin::Kernel::report_hook() = saved_; }

BoardTest::BoardTest() {
  (void)hook_at_start;
  install_report_hook();
}
BoardTest::~BoardTest() = default;

BoardOptions BoardTest::board_options() {
  BoardOptions o;
  o.sim.seed = test_seed();
  return o;
}

void BoardTest::SetUp() { board_ = std::make_unique<Board>(board_options()); }

void BoardTest::TearDown() { board_.reset(); }

int BoardTest::insmod(const std::string& name, const std::vector<std::string>& params) {
  std::string err;
  const int r = board_->insmod(name, params, &err);
  if (r) std::cerr << "insmod " << name << ": " << r << " " << err << "\n";
  return r;
}

int BoardTest::rmmod(const std::string& name) { return board_->rmmod(name); }

int BoardTest::open(const std::string& path, int flags, twin::Process* p) {
  return (p ? *p : console()).open(path, flags);
}

int BoardTest::close(int fd, twin::Process* p) { return (p ? *p : console()).close(fd); }

ReadResult BoardTest::read(int fd, std::size_t n, twin::Process* p) {
  twin::Process& pr = p ? *p : console();
  const std::uint64_t buf = pr.alloc(n ? n : 1);
  ReadResult r;
  r.result = pr.read(fd, buf, n);
  if (r.result > 0) r.data = pr.get(buf, static_cast<std::size_t>(r.result));
  return r;
}

long BoardTest::write(int fd, const std::string& data, twin::Process* p) {
  return write(fd, std::vector<std::uint8_t>(data.begin(), data.end()), p);
}

long BoardTest::write(int fd, const std::vector<std::uint8_t>& data, twin::Process* p) {
  twin::Process& pr = p ? *p : console();
  const std::uint64_t buf = data.empty() ? pr.alloc(1) : pr.put(data.data(), data.size());
  return pr.write(fd, buf, data.size());
}

long BoardTest::ioctl(int fd, unsigned cmd, unsigned long arg, twin::Process* p) {
  return (p ? *p : console()).ioctl(fd, cmd, arg);
}

long BoardTest::ioctl_buf(int fd, unsigned cmd, std::vector<std::uint8_t>* buf, twin::Process* p) {
  twin::Process& pr = p ? *p : console();
  const std::uint64_t addr = buf->empty() ? pr.alloc(1) : pr.put(buf->data(), buf->size());
  const long r = pr.ioctl(fd, cmd, static_cast<unsigned long>(addr));
  if (!buf->empty()) *buf = pr.get(addr, buf->size());
  return r;
}

std::vector<std::string> BoardTest::log_lines() const {
  std::vector<std::string> out;
  for (const auto& l : board_->kernel().log().lines()) out.push_back(l.text);
  return out;
}

std::size_t BoardTest::log_mark() const { return board_->kernel().log().lines().size(); }

std::vector<std::string> BoardTest::log_since(std::size_t mark) const {
  const auto& lines = board_->kernel().log().lines();
  std::vector<std::string> out;
  for (std::size_t i = mark; i < lines.size(); ++i) out.push_back(lines[i].text);
  return out;
}

namespace {
std::string joined(const std::vector<std::string>& lines) {
  std::ostringstream s;
  for (const auto& l : lines) s << "  | " << l << "\n";
  return s.str();
}
}  // namespace

void BoardTest::expect_log_line(const std::string& text, const char* file, int line) {
  if (!board_->kernel().log().contains(text))
    ADD_FAILURE_AT(file, line) << "no kernel log line \"" << text << "\"; the log:\n" << joined(log_lines());
}

void BoardTest::expect_no_log_line(const std::string& text, const char* file, int line) {
  if (board_->kernel().log().contains(text))
    ADD_FAILURE_AT(file, line) << "unexpected kernel log line \"" << text << "\"";
}

void BoardTest::expect_log_since(std::size_t mark, const std::vector<std::string>& lines, const char* file, int line) {
  const auto got = log_since(mark);
  if (got != lines)
    ADD_FAILURE_AT(file, line) << "kernel log lines differ; expected:\n" << joined(lines) << "got:\n" << joined(got);
}

std::uint32_t BoardTest::reg(const std::string& name) {
  std::uint32_t v = 0;
  if (!board_->reg_read(name, &v)) ADD_FAILURE() << "unknown register " << name;
  return v;
}

void BoardTest::expect_reg(const std::string& name, std::uint32_t value, const char* file, int line) {
  std::uint32_t v = 0;
  if (!board_->reg_read(name, &v)) {
    ADD_FAILURE_AT(file, line) << "unknown register " << name;
    return;
  }
  if (v != value) ADD_FAILURE_AT(file, line) << name << " is 0x" << std::hex << v << ", expected 0x" << value;
}

void BoardTest::expect_failed_loads_leave_nothing(const std::string& module, const std::string& node,
                                                  const std::string& device, const std::vector<std::string>& untouched,
                                                  const std::function<std::string(std::uint32_t)>& registered) {
  ASSERT_EQ(insmod(module), 0);
  kernel::NodeInfo clean;
  ASSERT_TRUE(kernel::vfs_stat(node.c_str(), &clean));
  ASSERT_EQ(rmmod(module), 0);
  for (const char* service : {"alloc_chrdev_region", "class_create", "platform_driver_register"}) {
    SCOPED_TRACE(service);
    kernel().trace().set_enabled(false);
    kernel().trace().set_enabled(true);
    kernel().faults().arm(service, 1);
    const std::size_t mark = log_mark();
    EXPECT_EQ(insmod(module), -ENOMEM);
    kernel().faults().clear();
    kernel().trace().set_enabled(false);
    EXPECT_EQ(log_since(mark), std::vector<std::string>{});
    for (const auto& reg : untouched) EXPECT_TRUE(kernel().trace().writes(reg).empty()) << reg;
    EXPECT_EQ(kernel::find_loaded(module), nullptr);
    kernel::NodeInfo ni;
    EXPECT_FALSE(kernel::vfs_stat(node.c_str(), &ni));
    platform_device* pdev = kernel::find_platform_device(device);
    ASSERT_NE(pdev, nullptr) << device;
    EXPECT_EQ(pdev->dev.driver_data, nullptr);

    const std::size_t mark2 = log_mark();
    ASSERT_EQ(insmod(module), 0);
    ASSERT_TRUE(kernel::vfs_stat(node.c_str(), &ni));
    EXPECT_EQ(ni.devt, clean.devt);
    const auto lines = log_since(mark2);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), registered(ni.devt));
    ASSERT_EQ(rmmod(module), 0);
  }
}

}  // namespace board::testing
