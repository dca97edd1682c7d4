// The tavrel-sim program: modes, exit status, seed banner.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct SimRun {
  int status = -1;
  std::string out;
};

// Runs tavrel-sim with `args` (shell words), standard input from /dev/null.
// The bridge's directories and a fresh board root (when a board program
// runs at boot) go to a directory of the test's own, removed afterwards.
SimRun sim(const std::string& args) {
  SimRun r;
  char tmp[] = "/tmp/tavrel-cli-XXXXXX";
  if (!mkdtemp(tmp)) return r;
  const std::string cmd = std::string("TMPDIR=") + tmp + " " + TAVREL_SIM + " " + args + " </dev/null 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::filesystem::remove_all(tmp);
  return r;
}

TEST(TavrelSim, ExitStatusAndOutput) {
  struct Case {
    const char* args;
    int status;
    std::vector<const char*> contains;
  };
  const Case cases[] = {
      {"", 0, {"tavrel-sim: seed 1\n"}},
      {"--seed 42 --bare run -e 'time; ls /dev'", 0, {"tavrel-sim: seed 42\n", "> time\n[    0.000000] 0 ns\n"}},
      {"--bare run -e 'echo a; frob; echo b'", 1,
       {"> echo a\na\n", "error: unknown command 'frob' (try help)\n", "> echo b\nb\n", "reproduce with --seed 1"}},
      {"--bare run -e '!frob'", 0, {"error: unknown command 'frob'"}},
      {"--bare run -e 'sleep 1s; reg SROM_BW'", 0, {"SROM_BW (0x70000000) = 0x"}},
      {"--bare run /nonexistent/script", 2, {"cannot read /nonexistent/script"}},
      {"--seed", 2, {"--seed needs a number"}},
      {"--frob", 2, {"unknown argument '--frob'"}},
      {"--help", 0, {"usage: tavrel-sim"}},
  };
  for (const auto& c : cases) {
    const SimRun r = sim(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    for (const char* s : c.contains) EXPECT_NE(r.out.find(s), std::string::npos) << c.args << ": " << s << "\n" << r.out;
  }
}

TEST(TavrelSim, ScriptFileAndNonInteractiveBoot) {
  char path[] = "/tmp/tavrel-script-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string script = "# a comment\necho one\n\nsleep 7.3s ; time\n";
  ASSERT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(fd);
  const SimRun r = sim(std::string("--bare run ") + path);
  unlink(path);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("> echo one\none\n> sleep 7.3s\n> time\n[    7.300000] 7300000000 ns\n"), std::string::npos) << r.out;

  // Without a terminal and without a command: boot log and nodes, then exit.
  const SimRun boot = sim("");
  EXPECT_EQ(boot.status, 0) << boot.out;
  if (boot.out.find("init done.") != std::string::npos) {
    EXPECT_NE(boot.out.find("/dev/FPGA_Tavrel00\n"), std::string::npos) << boot.out;
  }
}

}  // namespace
