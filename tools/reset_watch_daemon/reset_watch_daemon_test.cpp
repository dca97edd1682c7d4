// reset_watch_daemon as a real board program: started through the device
// bridge on a booted board with the reset-key module, the key held on GPN2
// by the world model. The fault-injection library sits in front of the
// bridge's preload library, counting (and, where a test says so, failing)
// the daemon's calls on the board's /server files.
//
// The grace period is long, so a program is never left behind by the
// clock: the runs are exact in virtual time whatever the machine's load.
// C++ headers first: the kernel's include directory shadows <linux/types.h>,
// which <sys/stat.h> reaches.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <gmock/gmock.h>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <sqlite3.h>

#include <kernel/core.h>

#include "tests/support/testing.h"
#include "bridge/server/programs.h"
#include "bridge/server/server.h"
#include "world/key.h"
#include "tests/support/host.h"

namespace {
namespace fs = std::filesystem;

constexpr std::uint32_t kRbAutoboot = 0x01234567;
constexpr std::int64_t kEightOClock = 8 * 3600;  // board clock at power-on: 01/01/70 08:00:00
// First wake-up of a reader: 4 ticks, then 36 periods of 40 ticks.
constexpr twin::ns_t kLongPress = twin::ms(7220);

using testsupport::put;
using testsupport::slurp;

class DaemonTest : public board::testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    key_ = std::make_unique<world::ResetKey>(kernel(), board().gpio());
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::temp_directory_path() / ("daemon-test-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(root_);
    calls_ = root_.string() + ".calls";
    fs::remove(calls_);
    // The daemon's environment is this process's (the bridge adds its own).
    setenv("TZ", "UTC", 1);
    setenv("TAVREL_FAULT_PREFIX", "/server", 1);
    setenv("TAVREL_FAULT_LOG", calls_.c_str(), 1);
    unsetenv("TAVREL_FAULT");
    bridge::ServerOptions o;
    o.root = root_.string();
    o.grace_wall_ns = 30'000'000'000;
    o.realtime_epoch_s = kEightOClock;
    o.preload = std::string(TAVREL_FAULTINJECT) + ":" + TAVREL_PRELOAD;
    server_ = std::make_unique<bridge::Server>(kernel(), o);
    progs_ = std::make_unique<bridge::Programs>(*server_);
    fs::create_directories(root_ / "server" / "backups");
  }
  void TearDown() override {
    progs_.reset();
    server_.reset();
    key_.reset();
    BoardTest::TearDown();
    for (const char* v : {"TAVREL_FAULT", "TAVREL_FAULT_PREFIX", "TAVREL_FAULT_LOG"}) unsetenv(v);
    fs::remove_all(root_);
    fs::remove(calls_);
  }

  fs::path live() const { return root_ / "server" / "velm-config.db"; }
  fs::path backup() const { return root_ / "server" / "backups" / "velm-config.db"; }
  fs::path log_file() const { return root_ / "var" / "out"; }

  // Starts the daemon and waits for its parent to exit; returns the
  // detached child, blocked in its read of the node.
  pid_t start_daemon() {
    std::string err;
    const pid_t parent = progs_->start({"reset_watch_daemon"}, std::nullopt, &err);
    EXPECT_GT(parent, 0) << err;
    const twin::ns_t t0 = now();
    EXPECT_TRUE(progs_->wait(parent, twin::sec(1)));
    EXPECT_EQ(progs_->find(parent)->state(), "exit status 0");
    EXPECT_EQ(now(), t0) << "the parent must return at once";
    pid_t child = 0;
    EXPECT_TRUE(server_->run_until(
        [&] {
          for (const auto& c : server_->clients())
            if (c.pid != parent && c.inside && c.op == "read") child = c.pid;
          return child != 0;
        },
        twin::sec(10)));
    return child;
  }
  bool blocked_in_read(pid_t pid) {
    return server_->run_until(
        [&] {
          for (const auto& c : server_->clients())
            if (c.pid == pid && c.inside && c.op == "read") return true;
          return false;
        },
        twin::sec(10));
  }
  // Holds the key for `hold` and serves the board until a restart is
  // requested (or `max` passes). Returns the press time.
  twin::ns_t long_press(std::size_t reboots_before = 0, twin::ns_t max = twin::sec(10),
                        twin::ns_t hold = twin::sec(8)) {
    const twin::ns_t t = now();
    key_->hold(hold);
    server_->run_until([&] { return server_->reboots().size() > reboots_before; }, max);
    return t;
  }
  std::vector<std::string> syslog_texts() const {
    std::vector<std::string> v;
    for (const auto& r : server_->syslog()) v.push_back(r.text);
    return v;
  }
  // "read 1024 -> 452"-style lines of the daemon's calls on the backup.
  std::vector<std::string> backup_reads() const {
    std::vector<std::string> v;
    std::istringstream in(slurp(calls_));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("read ", 0) == 0 && line.find("/server/backups/velm-config.db ") != std::string::npos)
        v.push_back(line.substr(line.rfind(' ', line.find(" -> ") - 1) + 1));
    return v;
  }

  std::unique_ptr<world::ResetKey> key_;
  fs::path root_;
  std::string calls_;
  std::unique_ptr<bridge::Server> server_;
  std::unique_ptr<bridge::Programs> progs_;
};

TEST_F(DaemonTest, WithoutTheModuleItSaysSoAndLeavesNoDaemon) {
  std::string err;
  const pid_t pid = progs_->start({"reset_watch_daemon"}, std::nullopt, &err);
  ASSERT_GT(pid, 0) << err;
  ASSERT_TRUE(progs_->wait(pid, twin::sec(5)));
  EXPECT_EQ(progs_->find(pid)->output, "Can not Open /dev/Tavrel_UART_Reset device !\n");
  EXPECT_EQ(progs_->find(pid)->state(), "exit status 0");
  EXPECT_TRUE(server_->run_until([&] { return server_->clients().empty(); }, twin::sec(1)));
  EXPECT_TRUE(server_->syslog().empty());
  EXPECT_FALSE(fs::exists(log_file()));
}

// The whole chain: detach, syslog, a long press 2 hours later, the log line
// with the start time, the copy in reads of 1024 bytes, sync, restart.
TEST_F(DaemonTest, LongPressRestoresAndRestarts) {
  ASSERT_EQ(insmod("Tavrel_uart_convert_reset"), 0);
  std::string data(2500, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 7));
  put(backup(), data);
  put(live(), "old database");
  fs::permissions(live(), fs::perms(0640));

  const pid_t child = start_daemon();
  ASSERT_GT(child, 0);
  EXPECT_EQ(syslog_texts(), (std::vector<std::string>{"daemonize() successed!", "/var/out was opened."}));
  for (const auto& r : server_->syslog()) {
    EXPECT_EQ(r.ident, "mydaemon");
    EXPECT_EQ(r.pid, child);
    EXPECT_EQ(r.option, LOG_PID);
    EXPECT_EQ(r.priority, LOG_DAEMON | LOG_INFO);
  }

  server_->run_for(twin::sec(2 * 3600));  // pressed at 10:00
  EXPECT_TRUE(server_->reboots().empty());
  const twin::ns_t pressed = long_press();
  ASSERT_EQ(server_->reboots().size(), 1u);
  const auto& rq = server_->reboots()[0];
  EXPECT_EQ(rq.cmd, kRbAutoboot);
  EXPECT_EQ(rq.pid, child);
  EXPECT_GE(rq.t - pressed, kLongPress);
  EXPECT_LT(rq.t - pressed, kLongPress + twin::ms(5));

  EXPECT_EQ(slurp(log_file()), "interrupt retun value:\t1\t01/01/70\t08:00:00\n");
  EXPECT_TRUE(slurp(live()) == data);
  EXPECT_EQ(fs::status(live()).permissions(), fs::perms(0640));
  EXPECT_EQ(backup_reads(), (std::vector<std::string>{"1024 -> 1024", "1024 -> 1024", "1024 -> 452", "1024 -> 0"}));
  // The rename is made durable: the directory is opened without a mode and
  // its fsync succeeds.
  EXPECT_THAT(slurp(calls_), ::testing::ContainsRegex("\nfsync [0-9]+ /server -> 0\n"));
  ASSERT_FALSE(server_->syncs().empty());
  EXPECT_LE(server_->syncs().back(), rq.t);
  EXPECT_GE(server_->syncs().back(), pressed + kLongPress);
  // The restart ends the daemon.
  EXPECT_TRUE(server_->run_until([&] { return server_->clients().empty(); }, twin::sec(1)));
}

// The files around the restore: it never makes the live database worse.
TEST_F(DaemonTest, RestoreEdgeCases) {
  ASSERT_EQ(insmod("Tavrel_uart_convert_reset"), 0);
  struct Case {
    const char* what;
    const char* backup;    // nullptr: none
    const char* live;      // nullptr: none
    const char* expected;  // live database afterwards; nullptr: none
    int mode;
  };
  const Case cases[] = {
      {"missing backup", nullptr, "old", "old", 0600},
      {"missing live database", "new", nullptr, "new", 0674 & ~022},
      {"empty backup", "", "old", "", 0600},
  };
  const mode_t saved = umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(backup());
    fs::remove(live());
    if (c.backup) put(backup(), c.backup);
    if (c.live) {
      put(live(), c.live);
      fs::permissions(live(), fs::perms(0600));
    }
    const std::size_t before = server_->reboots().size();
    ASSERT_GT(start_daemon(), 0);
    long_press(before);
    ASSERT_EQ(server_->reboots().size(), before + 1) << "restart not requested";
    ASSERT_TRUE(server_->run_until([&] { return server_->clients().empty(); }, twin::sec(1)));
    ASSERT_EQ(fs::exists(live()), c.expected != nullptr);
    EXPECT_EQ(slurp(live()), c.expected);
    EXPECT_EQ(static_cast<int>(fs::status(live()).permissions()), c.mode);
    run_for(twin::sec(1));  // the key released
  }
  umask(saved);
}

// An administrator's unbind of the key device is no long press: the daemon
// stays in its read, the database stays as it is and the board is not
// restarted, however long the key is then held.
TEST_F(DaemonTest, UnbindingTheKeyDeviceNeitherRestoresNorRestarts) {
  ASSERT_EQ(insmod("Tavrel_uart_convert_reset"), 0);
  put(backup(), "backup");
  put(live(), "live");
  const pid_t child = start_daemon();
  ASSERT_GT(child, 0);
  // The bus id is cut to the kernel's 19 characters.
  ASSERT_EQ(
      console().call([] { return long(kernel::device_unbind(kernel::find_platform_device("Tavrel_UART_Convert"))); }),
      0);
  key_->hold(twin::sec(8));
  server_->run_for(twin::sec(10));
  EXPECT_TRUE(server_->reboots().empty());
  EXPECT_EQ(slurp(live()), "live");
  EXPECT_FALSE(fs::exists(log_file()) && slurp(log_file()).find("interrupt") != std::string::npos);
  EXPECT_TRUE(blocked_in_read(child));
  // Ended by a signal, it restores nothing either.
  EXPECT_EQ(progs_->signal(child, SIGTERM), 0);
  EXPECT_TRUE(server_->run_until([&] { return server_->clients().empty(); }, twin::sec(1)));
  EXPECT_TRUE(server_->reboots().empty());
  EXPECT_EQ(slurp(live()), "live");
}

// Whatever the read returned, the daemon goes on: here the node read fails.
TEST_F(DaemonTest, AnyCompletedReadRestores) {
  ASSERT_EQ(insmod("Tavrel_uart_convert_reset"), 0);
  put(backup(), "new");
  put(live(), "old");
  setenv("TAVREL_FAULT_PREFIX", "/dev/Tavrel_UART_Reset", 1);
  setenv("TAVREL_FAULT", "read:1:fail=EIO", 1);
  std::string err;
  const pid_t parent = progs_->start({"reset_watch_daemon"}, std::nullopt, &err);
  ASSERT_GT(parent, 0) << err;
  ASSERT_TRUE(server_->run_until([&] { return !server_->reboots().empty(); }, twin::sec(5)));
  EXPECT_EQ(slurp(log_file()), "interrupt retun value:\t-1\t01/01/70\t08:00:00\n");
  EXPECT_EQ(slurp(live()), "new");
}

// The board may lose power right after the sync: the log line must already
// be in the file by then, not in the daemon's stdio buffer.
TEST_F(DaemonTest, LogLineIsWrittenBeforeTheSync) {
  ASSERT_EQ(insmod("Tavrel_uart_convert_reset"), 0);
  put(backup(), "new");
  put(live(), "old");
  setenv("TAVREL_FAULT", "sync:1:kill", 1);
  const pid_t child = start_daemon();
  ASSERT_GT(child, 0);
  long_press(0, kLongPress + twin::sec(1));
  EXPECT_TRUE(server_->reboots().empty()) << "the daemon was stopped at its sync";
  EXPECT_EQ(slurp(log_file()), "interrupt retun value:\t1\t01/01/70\t08:00:00\n");
  EXPECT_EQ(slurp(live()), "new");
}

// A refused restart: the daemon reopens its log and waits for the next
// press; that press is logged and acted on like the first. (The key is
// let go just after the first report: held on, it would report again at
// the next 200 ms period.)
TEST_F(DaemonTest, RefusedRestartWaitsForTheNextPress) {
  ASSERT_EQ(insmod("Tavrel_uart_convert_reset"), 0);
  put(backup(), "new");
  put(live(), "old");
  setenv("TAVREL_FAULT", "reboot:1:fail=EPERM", 1);
  const pid_t child = start_daemon();
  ASSERT_GT(child, 0);
  long_press(0, kLongPress + twin::sec(1), kLongPress + twin::ms(100));
  EXPECT_TRUE(server_->reboots().empty());
  ASSERT_TRUE(blocked_in_read(child));
  EXPECT_EQ(slurp(live()), "new");
  put(live(), "changed since");
  run_for(twin::sec(1));
  long_press();
  ASSERT_EQ(server_->reboots().size(), 1u);
  EXPECT_EQ(server_->reboots()[0].pid, child);
  EXPECT_EQ(slurp(log_file()),
            "interrupt retun value:\t1\t01/01/70\t08:00:00\n"
            "interrupt retun value:\t1\t01/01/70\t08:00:00\n");
  EXPECT_EQ(slurp(live()), "new");
  EXPECT_EQ(syslog_texts(),
            (std::vector<std::string>{"daemonize() successed!", "/var/out was opened.", "/var/out was opened."}));
}

// ------------------------------------------------ crash during restore ---
std::string sqlite_check(const fs::path& p) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA integrity_check; SELECT count(*) FROM cfg",
        [](void* o, int n, char** v, char**) {
          *static_cast<std::string*>(o) += std::string(v[0] ? v[0] : "NULL") + ";";
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(db);
  return out;
}

void make_db(const fs::path& p, int rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  std::string sql = "PRAGMA page_size=1024; CREATE TABLE cfg(k INTEGER PRIMARY KEY, v TEXT); BEGIN;";
  for (int i = 0; i < rows; ++i) sql += "INSERT INTO cfg VALUES(" + std::to_string(i) + ", hex(randomblob(40)));";
  sql += "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// The daemon ended or failed at one call of its restore, on the board, and
// was started again (as the restarted board does): from then on the live
// database is the old one (with its own journal) or the backup (with none),
// sound either way, with nothing left beside it. The restore is decided
// once its copy is marked complete (the first rename); the board is
// restarted unless the daemon died.
TEST_F(DaemonTest, StoppedDuringTheRestoreThenStartedAgain) {
  ASSERT_EQ(insmod("Tavrel_uart_convert_reset"), 0);
  make_db(backup(), 120);
  make_db(root_ / "old.db", 150);
  const std::string old_bytes = slurp(root_ / "old.db"), new_bytes = slurp(backup());
  const std::string journal = "stale journal of the old database";
  struct Case {
    const char* rule;
    bool dies;
    bool restored;  // after the next start
  };
  for (const Case& c :
       {Case{"write:2:kill", true, false}, Case{"fsync:1:exit", true, false}, Case{"rename:1:kill", true, false},
        Case{"unlink:2:kill", true, true}, Case{"rename:2:kill", true, true}, Case{"write:3:fail=ENOSPC", false, false},
        Case{"rename:1:fail=EIO", false, false}, Case{"unlink:2:fail=EIO", false, true}}) {
    SCOPED_TRACE(c.rule);
    put(live(), old_bytes);
    put(live().string() + "-wal", journal);
    setenv("TAVREL_FAULT", c.rule, 1);
    const std::size_t before = server_->reboots().size();
    ASSERT_GT(start_daemon(), 0);
    long_press(before, kLongPress + twin::sec(1));
    EXPECT_EQ(server_->reboots().size(), before + (c.dies ? 0 : 1));
    ASSERT_TRUE(server_->run_until([&] { return server_->clients().empty(); }, twin::sec(1)));
    run_for(twin::sec(1));  // the key released

    // The next start, with nothing failing.
    unsetenv("TAVREL_FAULT");
    const pid_t again = start_daemon();
    ASSERT_GT(again, 0);
    ASSERT_EQ(progs_->signal(again, SIGKILL), 0);
    ASSERT_TRUE(server_->run_until([&] { return server_->clients().empty(); }, twin::sec(1)));

    const std::string bytes = slurp(live());
    const bool restored = bytes == new_bytes;
    ASSERT_TRUE(restored || bytes == old_bytes) << bytes.size() << " bytes";
    EXPECT_EQ(restored, c.restored);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "server")) names.insert(e.path().filename().string());
    if (restored) {
      EXPECT_EQ(names, (std::set<std::string>{"backups", "velm-config.db"}));
    } else {
      EXPECT_EQ(names, (std::set<std::string>{"backups", "velm-config.db", "velm-config.db-wal"}));
      EXPECT_EQ(slurp(live().string() + "-wal"), journal);
    }
    fs::remove(live().string() + "-wal");  // not a real log: SQLite would refuse it
    EXPECT_EQ(sqlite_check(live()), std::string("ok;") + (restored ? "120;" : "150;"));
  }
}

}  // namespace
