// The IR code database, irda.db, as the IR send tool reads it.
//
// Table tab_infrared: rows are chosen by the column `key`; a row counts when
// its second column (index 1) is not NULL and its third (index 2), the code
// text, is not NULL. The send tool runs "select *from tab_infrared where
// key=1" and copies each counting row's text over the previous one, so the
// last counting row in the order SQLite returns them wins; get() reads the
// same way and also reports when an earlier counting row's text is longer
// (a sender that copies over without clearing would keep that row's tail
// behind the winner's text).
//
// put() leaves exactly one row with the key: in one IMMEDIATE transaction it
// takes the other columns of the row the send tool would use (else of the
// last row with the key), deletes every row with the key and inserts the
// new row with the code text (so no older text can shadow it or leave a tail
// behind it). The table's other columns are kept by position,
// never by name: every statement is fixed text with bound parameters (the
// INSERT has one parameter per column of the table).
#pragma once
#include <sqlite3.h>
#include <util/result.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ircode {

class IrdaDb {
 public:
  enum class Mode { Read, Write, Create };  // Create: write, making the file if it is missing
  // An error when the file cannot be opened.
  static util::Result<IrdaDb> open(const std::string& path, Mode mode);
  IrdaDb(IrdaDb&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  IrdaDb& operator=(IrdaDb&&) = delete;
  ~IrdaDb();

  // CREATE TABLE IF NOT EXISTS tab_infrared (key INTEGER, name TEXT NOT NULL, code TEXT);
  // whether the table was made.
  util::Result<bool> create_table();

  struct Stored {
    std::string text;                 // the winning row's code text
    std::string label;                // its second column, as text
    std::size_t counting = 0;         // rows with the key whose second and third columns are not NULL
    std::size_t matching = 0;         // rows with the key
    std::size_t longest_earlier = 0;  // length of the longest earlier counting row's text
  };
  // nullopt: no counting row.
  util::Result<std::optional<Stored>> get(long long key);

  // `label` for the second column (default: the replaced row's, else
  // "ircode"); the number of rows replaced.
  util::Result<std::size_t> put(long long key, const std::string& text, const std::optional<std::string>& label);

  struct Row {
    std::string key, label;
    std::optional<std::string> text;  // nullopt: NULL
  };
  util::Result<std::vector<Row>> list();

 private:
  explicit IrdaDb(sqlite3* db) : db_(db) {}
  std::string message(int rc) const;
  sqlite3* db_ = nullptr;
};

}  // namespace ircode
