// The database restore as a process of its own (restore_run), stopped at
// each of its file-system calls by the fault-injection library, and then the
// daemon's start (restore_run --finish), itself stopped at each of its
// calls: whatever happens, after the next complete start the live database
// is the old one with its journal or the complete backup without one,
// SQLite finds it sound, and no copy is left beside it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "tests/support/host.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;

constexpr int kFaultExitCode = 86;  // the library's default for "exit"
const char* const kJournalSuffixes[] = {"-journal", "-wal", "-shm"};

using testsupport::slurp;

using testsupport::put;

// One line of the library's call log: "OP N PATH [PATH2] [ARG] -> RESULT".
struct Call {
  std::string op;
  std::vector<std::string> args;  // N, paths, argument
  std::string result;
};

struct Outcome {
  int wait_status = 0;
  std::string err;  // what it wrote on stderr
  std::vector<Call> calls;
  bool exited_ok() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }
};

// ------------------------------------------------------------ SQLite ----
void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << sql << ": " << (msg ? msg : "");
}

std::string query(sqlite3* db, const std::string& sql) {
  std::string out;
  char* msg = nullptr;
  auto row = [](void* p, int n, char** v, char**) {
    auto* s = static_cast<std::string*>(p);
    for (int i = 0; i < n; ++i) *s += std::string(v[i] ? v[i] : "NULL") + "\n";
    return 0;
  };
  if (sqlite3_exec(db, sql.c_str(), row, &out, &msg) != SQLITE_OK) out += std::string("error: ") + (msg ? msg : "");
  sqlite3_free(msg);
  return out;
}

// What SQLite makes of the database at `p` and the journals beside it
// (rolling back a hot journal, reading a write-ahead log), looked at in a
// copy so that the files under test stay as they are.
struct DbView {
  std::string integrity;  // first row of PRAGMA integrity_check
  std::string rows;       // the whole table
};
DbView look(const fs::path& p) {
  const fs::path copy = p.parent_path().parent_path() / "look.db";
  for (const char* s : {"", "-journal", "-wal", "-shm"}) {
    fs::remove(copy.string() + s);
    if (fs::exists(p.string() + s)) fs::copy_file(p.string() + s, copy.string() + s);
  }
  sqlite3* db = nullptr;
  DbView v;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    v.integrity = "cannot open";
  } else {
    std::string ic = query(db, "PRAGMA integrity_check");
    v.integrity = ic.substr(0, ic.find('\n'));
    v.rows = query(db, "SELECT k || '=' || v FROM cfg ORDER BY k");
  }
  sqlite3_close(db);
  return v;
}

void make_db(const fs::path& p, const std::string& tag, int rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  exec(db, "PRAGMA page_size=1024; CREATE TABLE cfg(k TEXT PRIMARY KEY, v TEXT); BEGIN");
  for (int i = 0; i < rows; ++i)
    exec(db, "INSERT INTO cfg VALUES('key" + std::to_string(1000 + i) + "', '" + tag + std::to_string(i) + tag + "')");
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// How the board's other software left the old database when the key was
// pressed: in the middle of a transaction (a hot rollback journal whose
// pages are the old file's own), or in WAL mode with commits not yet
// checkpointed. Either set of files is sound on its own; paired with any
// other database file, SQLite replays it into that file.
struct JournalKind {
  const char* name;
  bool wal;
};
const JournalKind kKinds[] = {{"rollback journal", false}, {"write-ahead log", true}};

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("restore-test-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(server_() / "backups");
    fs::create_directories(dir_ / "fixture");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path server_() const { return dir_ / "server"; }
  fs::path live() const { return server_() / "velm-config.db"; }
  fs::path backup() const { return server_() / "backups" / "velm-config.db"; }
  fs::path fixture(const std::string& name) const { return dir_ / "fixture" / name; }

  // Runs the restore with `fault` rules; the library counts the calls on
  // the board directory only.
  Outcome run(const std::string& fault = "") { return run_prog(backup().string(), fault); }
  // Runs what the daemon does at its start.
  Outcome finish(const std::string& fault = "") { return run_prog("--finish", fault); }
  Outcome run_prog(const std::string& first, const std::string& fault) {
    const fs::path log = dir_ / "calls.log", err = dir_ / "stderr";
    fs::remove(log);
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + TAVREL_FAULTINJECT, "TAVREL_FAULT=" + fault,
                                    "TAVREL_FAULT_PREFIX=" + server_().string(), "TAVREL_FAULT_LOG=" + log.string()};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("LD_PRELOAD=", 0) != 0 && std::string(*e).rfind("TAVREL_FAULT", 0) != 0)
        env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = RESTORE_RUN, src = first, dst = live().string();
    char* argv[] = {prog.data(), src.data(), dst.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Outcome r;
    EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(waitpid(pid, &r.wait_status, 0), pid);
    r.err = slurp(err);
    std::istringstream lines(slurp(log));
    for (std::string line; std::getline(lines, line);) {
      Call c;
      const std::size_t arrow = line.find(" -> ");
      c.result = line.substr(arrow + 4);
      std::istringstream words(line.substr(0, arrow));
      words >> c.op;
      for (std::string w; words >> w;) c.args.push_back(w);
      r.calls.push_back(c);
    }
    return r;
  }

  // Builds the old database with its journal and the backup, once per test.
  void make_fixture(const JournalKind& kind) {
    make_db(fixture("backup"), "bak", 250);
    const fs::path old = fixture("work.db");
    make_db(old, "old", 300);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(old.c_str(), &db), SQLITE_OK);
    if (kind.wal) {
      exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; UPDATE cfg SET v = 'committed-' || v");
    } else {
      // A transaction too big for its cache: SQLite writes changed pages
      // into the file before the commit, so the file alone is half the
      // update; only with its journal does it roll back to the old rows.
      // synchronous=OFF writes a journal header that SQLite replays at once.
      exec(db,
           "PRAGMA synchronous=OFF; PRAGMA cache_size=4; BEGIN; "
           "UPDATE cfg SET v = 'uncommitted-' || v || replace(hex(zeroblob(150)), '0', 'u')");
    }
    fs::copy_file(old, fixture("old"));
    for (const char* s : kJournalSuffixes)
      if (fs::exists(old.string() + s)) fs::copy_file(old.string() + s, fixture(std::string("old") + s));
    sqlite3_close(db);
    // What SQLite makes of the old file with its journal; without it, the
    // file says something else (the fixture would not show a lost journal
    // otherwise).
    const DbView v = look(fixture("old"));
    ASSERT_EQ(v.integrity, "ok");
    old_rows_ = v.rows;
    fs::create_directories(fixture("bare"));
    fs::copy_file(fixture("old"), fixture("bare") / "old");
    const DbView bare = look(fixture("bare") / "old");
    ASSERT_TRUE(bare.integrity != "ok" || bare.rows != old_rows_) << kind.name;
    const DbView b = look(fixture("backup"));
    ASSERT_EQ(b.integrity, "ok");
    backup_rows_ = b.rows;
    ASSERT_NE(old_rows_, backup_rows_);
  }

  // Puts the fixture in place: live database, its journal, the backup.
  void place() {
    fs::remove_all(server_());
    fs::create_directories(server_() / "backups");
    fs::copy_file(fixture("backup"), backup());
    fs::copy_file(fixture("old"), live());
    for (const char* s : kJournalSuffixes)
      if (fs::exists(fixture(std::string("old") + s)))
        fs::copy_file(fixture(std::string("old") + s), live().string() + s);
  }

  std::set<std::string> server_entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(server_())) names.insert(e.path().filename().string());
    return names;
  }
  std::set<std::string> placed_entries() const {
    std::set<std::string> names = {"backups", "velm-config.db"};
    for (const char* s : kJournalSuffixes)
      if (fs::exists(fixture(std::string("old") + s))) names.insert(std::string("velm-config.db") + s);
    return names;
  }
  // A failed restore leaves no new file behind, and what is left of the
  // old database's journal is as it was.
  void expect_nothing_new() const {
    const std::set<std::string> placed = placed_entries();
    for (const std::string& name : server_entries()) {
      EXPECT_EQ(placed.count(name), 1u) << name << " left behind";
      if (name != "backups" && placed.count(name)) {
        EXPECT_TRUE(slurp(server_() / name) == slurp(fixture("old" + name.substr(live().filename().string().size()))))
            << name << " changed";
      }
    }
  }
  bool journal_beside() const {
    for (const char* s : kJournalSuffixes)
      if (fs::exists(live().string() + s)) return true;
    return false;
  }

  // The live database is the old one with its journals as they were, or the
  // backup with none, sound either way, and nothing else is beside it.
  // Returns true if it is the backup.
  bool expect_old_or_backup() {
    const std::string bytes = slurp(live());
    const bool restored = bytes == slurp(backup());
    EXPECT_TRUE(restored || bytes == slurp(fixture("old"))) << "live database is neither, " << bytes.size() << " bytes";
    if (restored) {
      EXPECT_FALSE(journal_beside()) << "the old database's journal is beside the restored one";
      EXPECT_EQ(server_entries(), (std::set<std::string>{"backups", "velm-config.db"}));
    } else {
      expect_nothing_new();
      EXPECT_EQ(server_entries(), placed_entries()) << "the old database lost its journal";
    }
    const DbView v = look(live());
    EXPECT_EQ(v.integrity, "ok");
    EXPECT_EQ(v.rows, restored ? backup_rows_ : old_rows_) << (restored ? "backup" : "old database");
    return restored;
  }

  fs::path dir_;
  std::string old_rows_;  // the old database, rolled back with its journal
  std::string backup_rows_;
};

// The calls of a complete restore, in order: copy into a new file, make it
// durable, drop the old journals, rename, make the rename durable.
TEST_F(RestoreTest, DurableCopyThenRename) {
  for (const JournalKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    fs::remove_all(dir_ / "fixture");
    fs::create_directories(dir_ / "fixture");
    make_fixture(kind);
    place();
    fs::permissions(live(), fs::perms(0640));
    const Outcome r = run();
    ASSERT_TRUE(r.exited_ok()) << r.err;
    EXPECT_TRUE(expect_old_or_backup());
    EXPECT_EQ(server_entries(), (std::set<std::string>{"backups", "velm-config.db"}));
    EXPECT_EQ(fs::status(live()).permissions(), fs::perms(0640));

    std::string ops, temp, last;
    for (const Call& c : r.calls) {
      if (c.op == "open") temp = c.args.at(1);
      if (c.op == "read" || (c.op == "write" && last == "write")) continue;
      ops += c.op + (c.op == "write" ? "* " : " ");
      last = c.op;
    }
    EXPECT_EQ(ops, "open write* fsync rename fsync unlink unlink unlink fsync rename fsync ");
    EXPECT_EQ(fs::path(temp).parent_path(), server_());
    EXPECT_EQ(fs::path(temp).filename().string().rfind(".velm-config.db.restore-", 0), 0u) << temp;
    const std::string marked = (server_() / ".velm-config.db.new").string();
    for (const Call& c : r.calls) {
      const std::string where = c.op + " " + c.args.at(0);
      if (where == "rename 1") {
        EXPECT_EQ(c.args, (std::vector<std::string>{"1", temp, marked}));
      }
      if (where == "rename 2") {
        EXPECT_EQ(c.args, (std::vector<std::string>{"2", marked, live().string()}));
      }
      if (where == "fsync 1") {
        EXPECT_EQ(c.args.at(1), temp);
      }
      if (c.op == "fsync" && c.args.at(0) != "1") {
        EXPECT_EQ(c.args.at(1), server_().string());
      }
      if (c.op == "unlink") {
        EXPECT_EQ(c.args.at(1).rfind(live().string() + "-", 0), 0u) << c.args.at(1);
      }
    }
    // The next start finds nothing to do.
    const Outcome f = finish();
    ASSERT_TRUE(f.exited_ok()) << f.err;
    EXPECT_TRUE(f.calls.empty());
    EXPECT_TRUE(expect_old_or_backup());
  }
}

// Every write, fsync, unlink, rename and creating open of the restore, in
// turn: the restore ended right there (exit, SIGKILL) or told of a failure;
// then the daemon started again. Up to the mark (the copy renamed to its
// complete name, the directory synced), the old database stays; from the
// mark on, the next start finishes the restore.
TEST_F(RestoreTest, StoppedAtEveryCallThenStartedAgain) {
  struct Action {
    const char* rule;
    bool crash;
  };
  const Action actions[] = {{"exit", true}, {"kill", true}, {"fail=EIO", false}};
  for (const JournalKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    fs::remove_all(dir_ / "fixture");
    fs::create_directories(dir_ / "fixture");
    make_fixture(kind);
    place();
    std::vector<std::pair<std::string, std::string>> points;  // op, N
    for (const Call& c : run().calls)
      if (c.op != "read") points.emplace_back(c.op, c.args.at(0));
    ASSERT_GE(points.size(), 12u);
    const auto at = [&](const std::string& op, const std::string& n) {
      return std::size_t(std::find(points.begin(), points.end(), std::make_pair(op, n)) - points.begin());
    };
    const std::size_t mark = at("rename", "1"), mark_synced = at("fsync", "2");
    ASSERT_EQ(mark_synced, mark + 1);
    bool saw_old = false, saw_backup = false;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto& [op, n] = points[i];
      for (const Action& a : actions) {
        const std::string rule = op + ":" + n + ":" + a.rule;
        SCOPED_TRACE(rule);
        place();
        const Outcome r = run(rule);
        if (a.crash) {
          EXPECT_TRUE(a.rule == std::string("kill")
                          ? WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == SIGKILL
                          : WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == kFaultExitCode)
              << "status " << r.wait_status;
        } else {
          EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 1) << r.err;
          EXPECT_NE(r.err.find(": Input/output error\n"), std::string::npos) << r.err;
          // A failure up to the synced mark undoes the copy at once.
          if (i <= mark_synced) {
            EXPECT_FALSE(expect_old_or_backup());
          }
        }
        // Decided once the mark is made (and, for a failure, synced).
        const bool decided = a.crash ? i > mark : i > mark_synced;
        const Outcome f = finish();
        EXPECT_TRUE(f.exited_ok()) << f.err;
        const bool restored = expect_old_or_backup();
        EXPECT_EQ(restored, decided);
        (restored ? saw_backup : saw_old) = true;
      }
    }
    EXPECT_TRUE(saw_old && saw_backup);
  }
}

// The daemon's start stopped at each of its calls, on what restores cut
// short left: a marked copy (before any journal went, or with the journals
// gone) and an unfinished copy beside it. After the next complete start
// the restore is finished and nothing is left over.
TEST_F(RestoreTest, StartStoppedAtEveryCallFinishesNextTime) {
  make_fixture(kKinds[0]);
  struct State {
    const char* what;
    const char* cut;  // the restore ended here
  };
  const State states[] = {{"marked, journal still there", "unlink:1:kill"}, {"marked, journals gone", "rename:2:kill"}};
  const char* const actions[] = {"exit", "kill", "fail=EIO"};
  for (const State& st : states) {
    SCOPED_TRACE(st.what);
    const auto make_state = [&] {
      place();
      run("write:3:kill");  // an unfinished copy
      run(st.cut);
      ASSERT_TRUE(fs::exists(server_() / ".velm-config.db.new"));
      ASSERT_EQ(server_entries().size(), placed_entries().size() + 2 - (std::string(st.cut) == "rename:2:kill"));
    };
    make_state();
    std::vector<std::pair<std::string, std::string>> points;
    for (const Call& c : finish().calls) points.emplace_back(c.op, c.args.at(0));
    EXPECT_TRUE(expect_old_or_backup());
    // Journals (three tries), the directory, the rename, the directory, the
    // unfinished copy.
    ASSERT_EQ(points.size(), 7u);
    for (const auto& [op, n] : points) {
      for (const char* a : actions) {
        const std::string rule = op + ":" + n + ":" + a;
        SCOPED_TRACE(rule);
        make_state();
        finish(rule);
        const Outcome f = finish();
        EXPECT_TRUE(f.exited_ok()) << f.err;
        EXPECT_TRUE(expect_old_or_backup());
      }
    }
  }
}

TEST_F(RestoreTest, ModeOfTheRestoredFile) {
  struct Case {
    int live_mode;  // -1: no live database yet
    mode_t umask;
    int expected;
  };
  const Case cases[] = {{0640, 022, 0640}, {0606, 077, 0606}, {-1, 022, 0654}, {-1, 0, 0674}, {-1, 077, 0600}};
  put(backup(), "backup bytes");
  for (const Case& c : cases) {
    SCOPED_TRACE("live mode " + std::to_string(c.live_mode) + " umask " + std::to_string(c.umask));
    fs::remove(live());
    if (c.live_mode >= 0) {
      put(live(), "old bytes");
      fs::permissions(live(), fs::perms(c.live_mode));
    }
    const mode_t saved = umask(c.umask);
    const Outcome r = run();
    umask(saved);
    ASSERT_TRUE(r.exited_ok()) << r.err;
    EXPECT_EQ(slurp(live()), "backup bytes");
    EXPECT_EQ(static_cast<int>(fs::status(live()).permissions()), c.expected);
  }
}

// The program that keeps the database may run as another user: the
// restored file keeps the live file's owner and group.
TEST_F(RestoreTest, OwnerOfTheRestoredFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the live file another owner";
  put(backup(), "backup bytes");
  put(live(), "old bytes");
  ASSERT_EQ(chown(live().c_str(), 4321, 8765), 0);
  fs::permissions(live(), fs::perms(0640));
  const Outcome r = run();
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(slurp(live()), "backup bytes");
  struct stat st;
  ASSERT_EQ(stat(live().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(RestoreTest, MissingOrUnreadableBackupLeavesTheLiveDatabase) {
  make_fixture(kKinds[0]);
  struct Case {
    const char* what;
    const char* message;
  };
  for (const Case& c :
       {Case{"missing", "open src: No such file or directory\n"}, Case{"a directory", "read: Is a directory\n"}}) {
    SCOPED_TRACE(c.what);
    place();
    fs::remove(backup());
    if (std::string(c.what) == "a directory") fs::create_directory(backup());
    const Outcome r = run();
    EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 1);
    EXPECT_EQ(r.err, c.message);
    expect_nothing_new();
    EXPECT_EQ(server_entries(), placed_entries());
  }
}

TEST_F(RestoreTest, ReadsOf1024AndShortWritesCompleted) {
  std::string data(2500, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  put(backup(), data);
  put(live(), "old");
  // The first write stores one byte, the second 700 of the 1023 left.
  const Outcome r = run("write:1:short=1,write:2:short=700");
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_TRUE(slurp(live()) == data);
  std::vector<std::string> reads, writes;
  for (const Call& c : r.calls) {
    if (c.op == "read") reads.push_back(c.args.back() + " -> " + c.result);
    if (c.op == "write") writes.push_back(c.args.back() + " -> " + c.result);
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"1024 -> 1024", "1024 -> 1024", "1024 -> 452", "1024 -> 0"}));
  EXPECT_EQ(writes, (std::vector<std::string>{"1024 -> 1", "1023 -> 700", "323 -> 323", "1024 -> 1024", "452 -> 452"}));
}

TEST_F(RestoreTest, EmptyBackupEmptiesTheLiveDatabase) {
  make_fixture(kKinds[1]);
  place();
  put(backup(), "");
  const Outcome r = run();
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(fs::file_size(live()), 0u);
  EXPECT_FALSE(journal_beside());
}

}  // namespace
