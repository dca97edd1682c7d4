// The board programs' commands as a session adds them to its console.
#include "cli/session.h"

#include <gtest/gtest.h>

#include <sstream>

namespace board {
namespace {

using Words = std::vector<std::string>;

// Completion and usage errors need no bridge: none is started.
TEST(ProgramCommandsTest, CompleteSignalsAndReportTheirUsage) {
  SessionOptions o;
  o.bare = true;
  std::ostringstream out;
  Session s(o, out);
  Console& c = s.console();
  const std::pair<const char*, Words> cases[] = {
      {"kill 100 SIGK", {"SIGKILL"}},
      {"kill SIGT", {"SIGTERM", "SIGTSTP"}},
      {"!kill 100 SIGU", {"SIGUSR1", "SIGUSR2"}},
      {"output ex", {"expect"}},
      {"exec --st", {"--stdin"}},
  };
  for (const auto& [before, want] : cases) EXPECT_EQ(c.completions(before), want) << before;
  EXPECT_FALSE(c.run_line("logread x"));
  EXPECT_EQ(out.str(), "error: logread: usage: logread\n");
  EXPECT_EQ(s.server_if_started(), nullptr);
  EXPECT_EQ(c.kernel_reports(), 0u);
}

}  // namespace
}  // namespace board
