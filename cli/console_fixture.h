// A booted board with a console on it, for the console's tests: run() gives
// what one command line printed.
#pragma once
#include "cli/console.h"

#include "tests/support/testing.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace board::testing {

class ConsoleFixture : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    Console::Settings s;
    s.show_log = false;
    con = std::make_unique<Console>(board(), out, s);
  }
  void TearDown() override {
    con.reset();
    BoardTest::TearDown();
  }
  // Runs one line; returns what it printed.
  std::string run(const std::string& line, bool* ok = nullptr) {
    out.str("");
    const bool r = con->run_line(line);
    if (ok) *ok = r;
    return out.str();
  }
  // The lines of a text, without their line ends.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
  std::ostringstream out;
  std::unique_ptr<Console> con;
};

}  // namespace board::testing
