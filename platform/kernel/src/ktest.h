// Test support for the kernel's own tests: collects the BUG, oops and panic
// reports of the board under test. A report the test did not expect (with
// expect(), or by accepting what it has checked itself) fails the test.
#pragma once
#include <gtest/gtest.h>
#include <twin/kernel.h>

#include <string>
#include <vector>

namespace ktest {

class KernelReports {
 public:
  KernelReports() {
    twin::Kernel::report_hook() = [this](const std::string& r) { list_.push_back(r); };
  }
  ~KernelReports() {
    twin::Kernel::report_hook() = nullptr;
    EXPECT_EQ(accepted_, list_.size()) << "unexpected kernel report: "
                                       << (list_.size() > accepted_ ? list_[accepted_] : std::string());
  }
  KernelReports(const KernelReports&) = delete;

  // One more report is expected, and some report so far contains `needle`.
  void expect(const std::string& needle) {
    bool found = false;
    for (const auto& r : list_) found |= r.find(needle) != std::string::npos;
    EXPECT_TRUE(found) << "no report containing: " << needle;
    ++accepted_;
  }
  // The test has checked every report so far itself.
  void accept_all() { accepted_ = list_.size(); }

  const std::vector<std::string>& list() const { return list_; }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const std::string& operator[](std::size_t i) const { return list_.at(i); }
  const std::string& back() const { return list_.back(); }

 private:
  std::vector<std::string> list_;
  std::size_t accepted_ = 0;
};

}  // namespace ktest
