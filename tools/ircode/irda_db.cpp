#include "tools/ircode/irda_db.h"

#include <cerrno>

#include <cstring>
#include <memory>
#include <strings.h>
#include <sys/stat.h>

namespace ircode {

namespace {

constexpr int BUSY_TIMEOUT_MS = 2000;
constexpr std::size_t MAX_COLUMNS = 64;  // a table wider than this is not the code table

const char* const SELECT_KEY = "SELECT * FROM tab_infrared WHERE key = ?";

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

std::string column_text(sqlite3_stmt* s, int col) {
  const unsigned char* t = sqlite3_column_text(s, col);
  // The send tool copies the C string: the text ends at its first zero byte.
  return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
}

// What a file that is not a regular one is, for the message; nullptr for a
// regular file or one that does not exist.
const char* not_regular(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

util::Result<IrdaDb> IrdaDb::open(const std::string& path, Mode mode) {
  // SQLite takes a device or a FIFO for an empty database (and would
  // write into one); only a regular file holds a database.
  if (const char* what = not_regular(path)) {
    return util::error(path + ": not a database file (" + what + ")");
  }
  int flags = mode == Mode::Read ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (mode == Mode::Create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  struct stat st {};
  if (rc == SQLITE_CANTOPEN && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // SQLite says only "unable to open database file".
    sqlite3_close(db);
    return util::error(path + ": no such file" +
                       (mode == Mode::Write ? " (`ircode db put --create` makes it and its table)" : ""));
  }
  if (rc != SQLITE_OK) {
    util::Error e = util::error(path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return e;
  }
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  return IrdaDb(db);
}

IrdaDb::~IrdaDb() { sqlite3_close(db_); }

std::string IrdaDb::message(int rc) const {
  std::string m = sqlite3_errmsg(db_);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) m += " (another program is writing to it; try again)";
  if (m.find("no such table") != std::string::npos) m += " (`ircode db create` makes the table)";
  return m;
}

util::Result<bool> IrdaDb::create_table() {
  Stmt q;
  int rc = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'tab_infrared'",
                              -1, &q.s, nullptr);
  if (rc != SQLITE_OK || (rc = sqlite3_step(q.s)) != SQLITE_ROW) {
    return util::error(message(rc));
  }
  const bool created = sqlite3_column_int(q.s, 0) == 0;
  rc = sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS tab_infrared (key INTEGER, name TEXT NOT NULL, code TEXT)",
                    nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    return util::error(message(rc));
  }
  return created;
}

util::Result<std::optional<IrdaDb::Stored>> IrdaDb::get(long long key) {
  Stmt q;
  int rc = sqlite3_prepare_v2(db_, SELECT_KEY, -1, &q.s, nullptr);
  if (rc != SQLITE_OK) {
    return util::error(message(rc));
  }
  if (sqlite3_column_count(q.s) < 3) {
    return util::error("tab_infrared has " + std::to_string(sqlite3_column_count(q.s)) +
                       " columns; the code text is its third column");
  }
  sqlite3_bind_int64(q.s, 1, key);
  Stored st;
  bool found = false;
  std::size_t longest = 0;
  while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
    ++st.matching;
    if (sqlite3_column_type(q.s, 1) == SQLITE_NULL || sqlite3_column_type(q.s, 2) == SQLITE_NULL) continue;
    if (found) longest = std::max(longest, st.text.size());
    st.text = column_text(q.s, 2);
    st.label = column_text(q.s, 1);
    ++st.counting;
    found = true;
  }
  if (rc != SQLITE_DONE) {
    return util::error(message(rc));
  }
  if (!found) return std::optional<Stored>();
  st.longest_earlier = longest;
  return std::optional<Stored>(std::move(st));
}

util::Result<std::size_t> IrdaDb::put(long long key, const std::string& text, const std::optional<std::string>& label) {
  std::size_t replaced = 0;
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return util::error(message(rc));
  auto fail = [&](const std::string& why) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return util::error(why);
  };
  // The last row with the key: its other columns go into the new row.
  std::vector<sqlite3_value*> keep;
  struct Free {
    std::vector<sqlite3_value*>& v;
    ~Free() {
      for (sqlite3_value* x : v) sqlite3_value_free(x);
    }
  } free_keep{keep};
  int ncols = 0, key_col = -1;
  {
    Stmt q;
    if ((rc = sqlite3_prepare_v2(db_, SELECT_KEY, -1, &q.s, nullptr)) != SQLITE_OK) return fail(message(rc));
    ncols = sqlite3_column_count(q.s);
    if (ncols < 3 || static_cast<std::size_t>(ncols) > MAX_COLUMNS) {
      return fail("tab_infrared has " + std::to_string(ncols) + " columns; the code text is its third column");
    }
    for (int j = 0; j < ncols; ++j)
      if (strcasecmp(sqlite3_column_name(q.s, j), "key") == 0) key_col = j;
    if (key_col == 2) {
      return fail("tab_infrared's third column is `key`, where the code text belongs");
    }
    sqlite3_bind_int64(q.s, 1, key);
    bool kept_counting = false;
    while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
      ++replaced;
      // The base is the row the send tool uses (the last one with both
      // columns), else the last row with the key.
      const bool counting = sqlite3_column_type(q.s, 1) != SQLITE_NULL && sqlite3_column_type(q.s, 2) != SQLITE_NULL;
      if (kept_counting && !counting) continue;
      kept_counting = counting;
      for (sqlite3_value* x : keep) sqlite3_value_free(x);
      keep.clear();
      for (int j = 0; j < ncols; ++j) keep.push_back(sqlite3_value_dup(sqlite3_column_value(q.s, j)));
    }
    if (rc != SQLITE_DONE) return fail(message(rc));
  }
  {
    Stmt d;
    if ((rc = sqlite3_prepare_v2(db_, "DELETE FROM tab_infrared WHERE key = ?", -1, &d.s, nullptr)) != SQLITE_OK)
      return fail(message(rc));
    sqlite3_bind_int64(d.s, 1, key);
    if ((rc = sqlite3_step(d.s)) != SQLITE_DONE) return fail(message(rc));
  }
  {
    // One parameter per column: the statement's text depends only on the
    // table's width.
    std::string sql = "INSERT INTO tab_infrared VALUES (?";
    for (int j = 1; j < ncols; ++j) sql += ", ?";
    sql += ")";
    Stmt ins;
    if ((rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &ins.s, nullptr)) != SQLITE_OK) return fail(message(rc));
    for (int j = 0; j < ncols; ++j) {
      const int p = j + 1;
      if (j == key_col) {
        sqlite3_bind_int64(ins.s, p, key);
      } else if (j == 1) {
        if (label) sqlite3_bind_text(ins.s, p, label->c_str(), static_cast<int>(label->size()), SQLITE_TRANSIENT);
        else if (!keep.empty() && sqlite3_value_type(keep[1]) != SQLITE_NULL) sqlite3_bind_value(ins.s, p, keep[1]);
        else sqlite3_bind_text(ins.s, p, "ircode", -1, SQLITE_STATIC);
      } else if (j == 2) {
        sqlite3_bind_text(ins.s, p, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      } else if (!keep.empty()) {
        sqlite3_bind_value(ins.s, p, keep[static_cast<std::size_t>(j)]);
      }  // else NULL
    }
    if ((rc = sqlite3_step(ins.s)) != SQLITE_DONE) return fail(message(rc));
  }
  if ((rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr)) != SQLITE_OK) return fail(message(rc));
  return replaced;
}

util::Result<std::vector<IrdaDb::Row>> IrdaDb::list() {
  std::vector<Row> rows;
  Stmt q;
  int rc = sqlite3_prepare_v2(db_, "SELECT * FROM tab_infrared", -1, &q.s, nullptr);
  if (rc != SQLITE_OK) {
    return util::error(message(rc));
  }
  if (sqlite3_column_count(q.s) < 3) {
    return util::error("tab_infrared has " + std::to_string(sqlite3_column_count(q.s)) +
                       " columns; the code text is its third column");
  }
  int key_col = 0;
  for (int j = 0; j < sqlite3_column_count(q.s); ++j)
    if (strcasecmp(sqlite3_column_name(q.s, j), "key") == 0) key_col = j;
  while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
    Row r;
    r.key = sqlite3_column_type(q.s, key_col) == SQLITE_NULL ? "NULL" : column_text(q.s, key_col);
    r.label = sqlite3_column_type(q.s, 1) == SQLITE_NULL ? "NULL" : column_text(q.s, 1);
    if (sqlite3_column_type(q.s, 2) != SQLITE_NULL) r.text = column_text(q.s, 2);
    rows.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) {
    return util::error(message(rc));
  }
  return rows;
}

}  // namespace ircode
