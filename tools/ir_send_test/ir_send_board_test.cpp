// ir_send_test as a real board program: started through the device bridge
// on a booted board with the IR module, in the board root with its
// ./irda.db, the port number typed on its terminal. What it sends is
// measured by the instrument on each output port. The fault-injection
// library sits in front of the bridge's preload library, so that a test can
// make the program's ioctl or write on the node fail.
//
// The grace period is long: the clock waits for the program while it reads
// its database, so the runs are exact in virtual time whatever the load.
// C++ headers first: the kernel's include directory shadows <linux/types.h>,
// which <sys/stat.h> reaches.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include <sqlite3.h>

#include "bridge/server/programs.h"
#include "bridge/server/server.h"
#include "tests/support/host.h"
#include "tests/support/testing.h"
#include "world/ir/formats.h"
#include "world/ir/protocol.h"
#include "world/ir_observer.h"
#include "world/ir_remote.h"

namespace {
namespace fs = std::filesystem;
namespace ir = world::ir;
using testsupport::put;
using testsupport::slurp;

const fs::path kData = IR_TESTDATA;
constexpr unsigned kPorts = world::IrObservers::PORTS;

// The table as the board's other software keeps it, and its rows.
const std::string kTable = "CREATE TABLE tab_infrared (key INTEGER, name TEXT, code TEXT);";
std::string row(int key, const char* name, const std::string& code) {
  return "INSERT INTO tab_infrared VALUES (" + std::to_string(key) + ", " +
         (name ? "'" + std::string(name) + "'" : "NULL") + ", '" + code + "');";
}
std::string repeat(const std::string& piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// What the terminal shows for a code text sent to the end.
std::string sent_output(const std::string& text) {
  return "open success.\n" + text + "\nenter a port num : write irda_data success.\nclose success.\n";
}

struct Ran {
  std::string output;  // its terminal: standard output and standard error
  int status = -1;
};

class IrSendTest : public board::testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::temp_directory_path() / ("ir-send-test-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    unsetenv("TAVREL_FAULT");
    setenv("TAVREL_FAULT_PREFIX", "/dev/FPGA_Tavrel11", 1);
    bridge::ServerOptions o;
    o.root = root_.string();
    o.grace_wall_ns = 30'000'000'000;
    o.preload = std::string(TAVREL_FAULTINJECT) + ":" + TAVREL_PRELOAD;
    server_ = std::make_unique<bridge::Server>(kernel(), o);
    progs_ = std::make_unique<bridge::Programs>(*server_);
    ASSERT_EQ(insmod("FPGA_Tavrel_ir"), 0);
  }
  void TearDown() override {
    progs_.reset();
    server_.reset();
    BoardTest::TearDown();
    unsetenv("TAVREL_FAULT");
    unsetenv("TAVREL_FAULT_PREFIX");
    fs::remove_all(root_);
  }

  fs::path db() const { return root_ / "irda.db"; }
  // Runs SQL on ./irda.db as the software that keeps it would.
  void sql(const std::string& statements) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(h, statements.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(h);
  }

  // Runs the tool with `input` on its terminal, until it ends.
  Ran send(const std::string& input) {
    std::string err;
    const pid_t pid = progs_->start({"ir_send_test"}, input, &err);
    EXPECT_GT(pid, 0) << err;
    if (pid <= 0) return {err, -1};
    EXPECT_TRUE(progs_->wait(pid, twin::sec(30)));
    const bridge::Program* p = progs_->find(pid);
    return {p->output, p->exited ? p->exit_code() : -1};
  }

  void forget_ports() {
    for (unsigned p = 1; p <= kPorts; ++p) board().ir_observers().port(p).take();
  }
  // What each port sent since forget_ports(), once the code's silence has
  // ended it.
  std::vector<world::IrObserver::Report> seen() {
    server_->run_for(2 * world::IrObserver::CODE_GAP_NS);
    std::vector<world::IrObserver::Report> r;
    for (unsigned p = 1; p <= kPorts; ++p) r.push_back(board().ir_observers().port(p).take());
    return r;
  }
  // Port `port` sent the durations `counts` (timer counts, as the module
  // paces them; a final pause is dark and not seen), the others nothing;
  // `port` 0: no port sent anything.
  void expect_sent(unsigned port, const std::vector<std::uint32_t>& counts) {
    const auto r = seen();
    for (unsigned p = 1; p <= kPorts; ++p) {
      const auto& segs = r[p - 1].segments;
      if (p != port) {
        EXPECT_TRUE(segs.empty()) << "port " << p << " sent " << segs.size() << " bursts and pauses";
        continue;
      }
      const std::size_t visible = counts.size() - (counts.size() % 2 == 0 ? 1 : 0);
      ASSERT_EQ(segs.size(), visible) << "port " << p;
      for (std::size_t k = 0; k < visible; ++k) {
        SCOPED_TRACE("duration " + std::to_string(k));
        EXPECT_EQ(segs[k].burst, k % 2 == 0);
        // A period of timer 1 lasts its count + 1. The light comes up to
        // two carrier steps late and may go out a step early; the pause
        // after it is as much longer; each duration also carries the timer
        // handler's latency.
        const double sent_ns = double(counts[k] + 1) * 1e9 / ir::COUNTS_PER_SECOND;
        const double steps = 3 * 13'152, latency = 4'200;
        const double len = double(segs[k].length);
        if (segs[k].burst) {
          EXPECT_GE(len, sent_ns - steps - 100);
          EXPECT_LE(len, sent_ns + latency);
        } else {
          EXPECT_GE(len, sent_ns - 100);
          EXPECT_LE(len, sent_ns + steps + latency);
        }
      }
    }
  }

  fs::path root_;
  std::unique_ptr<bridge::Server> server_;
  std::unique_ptr<bridge::Programs> progs_;
};

// The module's own counts: one duration of 9 ms (4;136;40), one of 560 us
// (0;72;48).
constexpr std::uint32_t k9ms = 297'000;
constexpr std::uint32_t k560us = 18'480;

// Every database and answer the tool meets. Cases differ only in data:
// what ./irda.db is, the answer typed, a failing call; then the terminal's
// text, the exit status and what went out on port 3 (nothing when the tool
// refuses).
TEST_F(IrSendTest, DatabasesAndAnswers) {
  struct Case {
    const char* what;
    std::string setup;    // SQL run on ./irda.db ("": no file made)
    std::string file;     // else the file's raw bytes
    bool dir = false;     // ./irda.db is a directory
    bool locked = false;  // another writer holds the database's exclusive lock
    std::string input = "3\n";
    const char* fault = nullptr;  // TAVREL_FAULT on the node
    std::string output;
    int status;
    std::vector<std::uint32_t> sent;  // counts on port 3
  };
  const std::string pad10231(10231, ' ');
  const std::string thousand = repeat("0;72;48;", 999) + "0;72;48";
  const std::string text20000 = repeat("4;136;40;", 2223).substr(0, 20000);
  const std::string numbers5000 = repeat("1;", 4999) + "1";
  const std::string numbers3001 = thousand + ";1";
  const std::string nodb = "open success.\n\ncannot read the IR code: ";
  const std::string nocode = "open success.\n\nno IR code stored for key 1\n";
  const Case cases[] = {
      // The text as the tool reads it.
      {"one burst",
       kTable + row(1, "tv", "4;136;40"),
       "",
       false,
       false,
       "3\n",
       nullptr,
       sent_output("4;136;40"),
       0,
       {k9ms}},
      {"a trailing ';'",
       kTable + row(1, "tv", "4;136;40;"),
       "",
       false,
       false,
       "3\n",
       nullptr,
       sent_output("4;136;40;"),
       0,
       {k9ms}},
      {"runs of ';' and ';' at both ends",
       kTable + row(1, "tv", ";;4;;;136;40;;"),
       "",
       false,
       false,
       "3\n",
       nullptr,
       sent_output(";;4;;;136;40;;"),
       0,
       {k9ms}},
      {"300 becomes 44, printed as stored",
       kTable + row(1, "tv", "4;300;40"),
       "",
       false,
       false,
       "3\n",
       nullptr,
       sent_output("4;300;40"),
       0,
       {4 * 65536 + 44 * 256 + 40}},
      {"blanks, signs and trailing letters as atoi reads them; -1 becomes 255",
       kTable + row(1, "tv", " 4; +136 ;40abc; x;-1;0;0;\t72;+48"),
       "",
       false,
       false,
       "3\n",
       nullptr,
       sent_output(" 4; +136 ;40abc; x;-1;0;0;\t72;+48"),
       0,
       {k9ms, 255 * 256, k560us}},
      {"the later of two rows wins, with no tail of the longer earlier text; a row with a NULL name does not count",
       kTable + row(1, "a", "4;136;40;2;68;20;0;72;48") + row(2, "b", "0;72;48") + row(1, "c", "0;150;0") +
           row(1, nullptr, "4;136;40"),
       "",
       false,
       false,
       "3\n",
       nullptr,
       sent_output("0;150;0"),
       0,
       {150 * 256}},
      {"more columns than three",
       "CREATE TABLE tab_infrared (key INTEGER, name TEXT, code TEXT, note TEXT, t INTEGER);"
       "INSERT INTO tab_infrared VALUES (1, 'tv', '4;136;40', 'power', 7);",
       "",
       false,
       false,
       "3\n",
       nullptr,
       sent_output("4;136;40"),
       0,
       {k9ms}},
      {"10239 characters fit",
       kTable + row(1, "tv", pad10231 + "4;136;40"),
       "",
       false,
       false,
       "3\n",
       nullptr,
       sent_output(pad10231 + "4;136;40"),
       0,
       {k9ms}},
      {"3000 numbers, the most the module takes", kTable + row(1, "tv", thousand), "", false, false, "3\n", nullptr,
       sent_output(thousand), 0, std::vector<std::uint32_t>(1000, k560us)},
      {"a failed write is not checked",
       kTable + row(1, "tv", "4;136;40"),
       "",
       false,
       false,
       "3\n",
       "write:1:fail=EIO",
       sent_output("4;136;40"),
       0,
       {}},
      // Refusals.
      {"no database file", "", "", false, false, "3\n", nullptr, nodb + "no such table: tab_infrared\n", 255, {}},
      {"no table",
       "CREATE TABLE other (x);",
       "",
       false,
       false,
       "3\n",
       nullptr,
       nodb + "no such table: tab_infrared\n",
       255,
       {}},
      {"a table of two columns",
       "CREATE TABLE tab_infrared (key INTEGER, name TEXT);"
       "INSERT INTO tab_infrared VALUES (1, '4;136;40');",
       "",
       false,
       false,
       "3\n",
       nullptr,
       nocode,
       255,
       {}},
      {"NULLs",
       kTable + row(1, nullptr, "4;136;40") + "INSERT INTO tab_infrared VALUES (1, 'tv', NULL);",
       "",
       false,
       false,
       "3\n",
       nullptr,
       nocode,
       255,
       {}},
      {"no row with key 1", kTable + row(2, "tv", "4;136;40"), "", false, false, "3\n", nullptr, nocode, 255, {}},
      {"an empty text", kTable + row(1, "tv", ""), "", false, false, "3\n", nullptr, nocode, 255, {}},
      {"separators only",
       kTable + row(1, "tv", ";;;"),
       "",
       false,
       false,
       "3\n",
       nullptr,
       "open success.\n;;;\nno IR code stored for key 1\n",
       255,
       {}},
      {"two numbers, no duration",
       kTable + row(1, "tv", "4;136"),
       "",
       false,
       false,
       "3\n",
       nullptr,
       "open success.\n4;136\ncode too short: 2 numbers, a duration takes 3\n",
       255,
       {}},
      {"20,000 characters",
       kTable + row(1, "tv", text20000),
       "",
       false,
       false,
       "3\n",
       nullptr,
       "open success.\n\ncode text too long: 20000 characters, at most 10239\n",
       255,
       {}},
      {"10240 characters",
       kTable + row(1, "tv", pad10231 + " 4;136;40"),
       "",
       false,
       false,
       "3\n",
       nullptr,
       "open success.\n\ncode text too long: 10240 characters, at most 10239\n",
       255,
       {}},
      {"5000 numbers",
       kTable + row(1, "tv", numbers5000),
       "",
       false,
       false,
       "3\n",
       nullptr,
       "open success.\n" + numbers5000 + "\ncode too long: more than 3000 numbers\n",
       255,
       {}},
      {"3001 numbers",
       kTable + row(1, "tv", numbers3001),
       "",
       false,
       false,
       "3\n",
       nullptr,
       "open success.\n" + numbers3001 + "\ncode too long: more than 3000 numbers\n",
       255,
       {}},
      {"a file that is not a database",
       "",
       repeat("4;136;40;2;68;20;0;72;48\n", 40),
       false,
       false,
       "3\n",
       nullptr,
       nodb + "file is not a database\n",
       255,
       {}},
      {"a database locked by another writer",
       kTable + row(1, "tv", "4;136;40"),
       "",
       false,
       true,
       "3\n",
       nullptr,
       nodb + "database is locked\n",
       255,
       {}},
      {"a directory in its place",
       "",
       "",
       true,
       false,
       "3\n",
       nullptr,
       "open fail: unable to open database file",
       255,
       {}},
      {"a port answer that is not a number",
       kTable + row(1, "tv", "4;136;40"),
       "",
       false,
       false,
       "two\n",
       nullptr,
       "open success.\n4;136;40\nenter a port num : \nport must be a number\n",
       255,
       {}},
      {"no port answer",
       kTable + row(1, "tv", "4;136;40"),
       "",
       false,
       false,
       "",
       nullptr,
       "open success.\n4;136;40\nenter a port num : \nport must be a number\n",
       255,
       {}},
      {"a failed ioctl",
       kTable + row(1, "tv", "4;136;40"),
       "",
       false,
       false,
       "3\n",
       "ioctl:1:fail=ENOTTY",
       "open success.\n4;136;40\nenter a port num : call cmd ioctl fail\n"
       "send data fail!\n: Inappropriate ioctl for device\n",
       255,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(db());
    if (!c.setup.empty()) sql(c.setup);
    if (!c.file.empty()) put(db(), c.file);
    if (c.dir) fs::create_directory(db());
    sqlite3* writer = nullptr;
    if (c.locked) {
      ASSERT_EQ(sqlite3_open(db().c_str(), &writer), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; DELETE FROM tab_infrared;", nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    if (c.fault) {
      setenv("TAVREL_FAULT", c.fault, 1);
    } else {
      unsetenv("TAVREL_FAULT");
    }
    forget_ports();
    const std::size_t mark = log_mark();
    const Ran r = send(c.input);
    if (writer) {
      sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(writer);
    }
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.status, c.status);
    expect_sent(c.sent.empty() ? 0 : 3, c.sent);
    // The port is selected only when the tool got as far as its ioctl.
    const auto lines = log_since(mark);
    const bool selected = std::find(lines.begin(), lines.end(), "irda_port = 4") != lines.end();
    EXPECT_EQ(selected, c.status == 0);
  }
  unsetenv("TAVREL_FAULT");
}

// A port outside 1 to 8 goes to the module, which logs it and keeps the
// port selected before (by the run before, here); the tool reports success.
TEST_F(IrSendTest, PortOutsideOneToEightKeepsThePortBefore) {
  sql(kTable + row(1, "tv", "4;136;40;2;68;20;0;72;48"));
  const std::vector<std::uint32_t> code = {k9ms, 148'500, k560us};
  forget_ports();
  Ran r = send("5\n");
  EXPECT_EQ(r.status, 0);
  expect_sent(5, code);
  for (const char* port : {"9\n", "0\n"}) {
    SCOPED_TRACE(port);
    const std::size_t mark = log_mark();
    r = send(port);
    EXPECT_EQ(r.output, sent_output("4;136;40;2;68;20;0;72;48"));
    EXPECT_EQ(r.status, 0);
    expect_sent(5, code);
    const std::string n = std::string(port, std::string(port).size() - 1);
    const auto lines = log_since(mark);
    const auto err =
        std::find(lines.begin(), lines.end(), "err:You input port no is " + n + ",should be 1,2,3,4,5,6,7,8.");
    ASSERT_NE(err, lines.end());
    ASSERT_NE(err + 1, lines.end());
    EXPECT_EQ(err[1], "irda_port = 1");
  }
}

// The stored code of an NEC remote, sent on each port in turn: that port's
// instrument decodes it, and no other port sends anything.
TEST_F(IrSendTest, TheChosenPortSendsTheStoredCode) {
  std::string text = slurp(kData / "nec_04_08.db.txt");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  sql(kTable + row(1, "tv", text));
  const ir::Message nec{ir::Protocol::NEC, 0x04, 0x08, false, 1};
  for (unsigned port = 1; port <= kPorts; ++port) {
    SCOPED_TRACE("port " + std::to_string(port));
    forget_ports();
    const std::size_t mark = log_mark();
    const Ran r = send(std::to_string(port) + "\n");
    EXPECT_EQ(r.output, sent_output(text));
    EXPECT_EQ(r.status, 0);
    expect_log_since(mark, {"irda_port = " + std::to_string(1u << (port - 1)), "send wait done", "bye irDA"});
    const auto s = seen();
    for (unsigned p = 1; p <= kPorts; ++p) {
      const auto& codes = s[p - 1].codes;
      if (p != port) {
        EXPECT_TRUE(codes.empty() && s[p - 1].segments.empty()) << "port " << p;
        continue;
      }
      ASSERT_EQ(codes.size(), 1u);
      ASSERT_TRUE(codes[0].message.has_value()) << codes[0].why;
      EXPECT_EQ(*codes[0].message, nec);
    }
  }
}

TEST_F(IrSendTest, WithoutTheModuleItCannotOpenTheNode) {
  ASSERT_EQ(rmmod("FPGA_Tavrel_ir"), 0);
  sql(kTable + row(1, "tv", "4;136;40"));
  const Ran r = send("3\n");
  EXPECT_EQ(r.output, "Cannot Open irda!\n: No such file or directory\n");
  EXPECT_EQ(r.status, 255);
}

// What an engineer does: the remote's key is learnt by a board program
// reading the node (dd), stored with ircode, sent with ir_send_test on
// port 2; port 2's instrument decodes the remote's key.
TEST_F(IrSendTest, LearnStoreAndSendTheRemotesKey) {
  const ir::Message key{ir::Protocol::NEC, 0x04, 0x08};
  const auto code = ir::encode(key);
  ASSERT_TRUE(code.ok()) << code.error().text();

  std::string err;
  const pid_t dd =
      progs_->start({"dd", "if=/dev/FPGA_Tavrel11", "of=learnt.bin", "bs=3000", "count=1"}, std::nullopt, &err);
  ASSERT_GT(dd, 0) << err;
  ASSERT_TRUE(server_->run_until(
      [&] {
        for (const auto& c : server_->clients())
          if (c.pid == dd && c.inside && c.op == "read") return true;
        return false;
      },
      twin::sec(5)));
  ASSERT_TRUE(board().ir_remote().play(*code));
  ASSERT_TRUE(progs_->wait(dd, twin::sec(12)));
  EXPECT_EQ(progs_->find(dd)->state(), "exit status 0") << progs_->find(dd)->output;
  const std::string learnt = slurp(root_ / "learnt.bin");
  ASSERT_EQ(learnt.size(), 3 * code->us.size());

  const auto stored = testsupport::run_command(
      "cd '" + root_.string() + "' && '" IRCODE "' db put irda.db learnt.bin --create --label power 2>&1");
  ASSERT_EQ(stored.status, 0) << stored.out;
  const auto text = testsupport::run_command("cd '" + root_.string() + "' && '" IRCODE "' db get irda.db");
  ASSERT_EQ(text.status, 0) << text.out;
  ASSERT_FALSE(text.out.empty());

  forget_ports();
  const Ran r = send("2\n");
  EXPECT_EQ(r.output, sent_output(text.out.substr(0, text.out.size() - 1)));
  EXPECT_EQ(r.status, 0);
  const auto s = seen();
  for (unsigned p = 1; p <= kPorts; ++p) {
    const auto& codes = s[p - 1].codes;
    if (p != 2) {
      EXPECT_TRUE(s[p - 1].segments.empty()) << "port " << p;
      continue;
    }
    ASSERT_EQ(codes.size(), 1u);
    ASSERT_TRUE(codes[0].message.has_value()) << codes[0].why;
    EXPECT_EQ(*codes[0].message, key);
  }
}

}  // namespace
