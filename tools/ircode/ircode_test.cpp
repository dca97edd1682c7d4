// ircode as a program: its commands end to end on the code fixtures, and the
// codes of irda.db as the IR send tool reads them (the last matching row wins).
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/host.h"

namespace {
namespace fs = std::filesystem;
using testsupport::put;
using testsupport::slurp;

const fs::path kData = IR_TESTDATA;

struct Ran {
  std::string out, err;
  int status;
};

class IrcodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ircode_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs ircode with `args` (shell words) in the test's directory.
  Ran ircode(const std::string& args) {
    const fs::path err = dir_ / "stderr";
    testsupport::CommandResult r =
        testsupport::run_command("cd '" + dir_.string() + "' && '" IRCODE "' " + args + " 2>'" + err.string() + "'");
    return {r.out, slurp(err), r.status};
  }
  std::string file(const char* name) const { return (dir_ / name).string(); }
  static std::string data(const char* name) { return (kData / name).string(); }

  // SQL for setting a database up as other software leaves it.
  void sql(const std::string& db, const std::string& statements) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(h, statements.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(h);
  }
  std::string rows(const std::string& db, const std::string& query = "SELECT * FROM tab_infrared") {
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    std::string out;
    auto row = [](void* p, int n, char** v, char**) {
      auto* s = static_cast<std::string*>(p);
      for (int i = 0; i < n; ++i) *s += std::string(i ? "|" : "") + (v[i] ? v[i] : "NULL");
      *s += "\n";
      return 0;
    };
    char* msg = nullptr;
    if (sqlite3_exec(h, query.c_str(), row, &out, &msg) != SQLITE_OK) out = std::string("error: ") + (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(h);
    return out;
  }

  fs::path dir_;
};

TEST_F(IrcodeTest, DecodesEveryFixture) {
  struct Case {
    std::string args, line;
  } cases[] = {
      {data("nec_04_08.db.txt"), "NEC address 0x04 command 0x08 repeats 1"},
      {data("nec_04_08.bin"), "NEC address 0x04 command 0x08 repeats 1"},
      {"--from counts " + data("nec_04_08.counts"), "NEC address 0x04 command 0x08 repeats 1"},
      {data("nec_04_08.pronto"), "NEC address 0x04 command 0x08 repeats 1"},
      {data("samsung_07_02.mode2"), "Samsung32 address 0x07 command 0x02 repeats 1"},
      {data("sony_01_15.irctl"), "SIRC address 0x01 command 0x15 repeats 2"},
      {data("rc5_05_35.us"), "RC5 address 0x05 command 0x35 toggle 1"},
      {data("remote.ir"), "NEC address 0x04 command 0x08"},
      {"--signal Teletext " + data("remote.ir"), "RC5X address 0x00 command 0x4C toggle 0"},
      {"--signal Vol_up -p NECext " + data("remote.ir"), "NECext address 0x87EE command 0xA05D"},
  };
  for (const Case& c : cases) {
    Ran r = ircode("decode " + c.args);
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, c.line + "\n") << c.args;
  }
}

TEST_F(IrcodeTest, RefusesWithAReasonAndAStatus) {
  put(file("garbage.us"), "3000 1500 3000 1500 3000\n");
  put(file("raw.dat"), std::string("\x04\x88\x28\x02\x44\x14", 6));
  put(file("bad.db"), "4;136;300\n");
  struct Case {
    std::string args;
    int status;
    std::string err;
  } cases[] = {
      {"decode garbage.us", 1, "no protocol matches: the code starts with a mark of 3000 us"},
      {"decode -p RC6 " + data("nec_04_08.db.txt"), 1, "not RC6: duration 0 (mark of 9063 us)"},
      {"decode raw.dat", 2, "raw.dat: cannot tell its format; name it with --from"},
      {"decode bad.db", 2,
       "bad.db: line 1, column 7: '300' is above 255 (the IR send tool would send its low 8 bits, 44)"},
      {"decode --from pronto " + data("rc5_05_35.us"), 2, "line 1, column 1: '#' is not a Pronto word"},
      {"decode --signal Eject " + data("remote.ir"), 2, "no signal named 'Eject'"},
      {"decode missing.ir", 2, "missing.ir: No such file or directory"},
      {"decode .", 2, ".: is a directory"},
      {"decode /dev/zero --from us", 2, "/dev/zero: more than"},
      {"encode nec 0x100 8", 2, "NEC address 0x100 is above its largest, 0xFF"},
      {"encode nec 4 0x1G", 2, "command '0x1G' is not a number"},
      {"encode nec42 4 8", 2, "unknown protocol 'nec42'"},
      {"convert --to pronto " + data("nec_04_08.db.txt") + " --from mode2", 2, "is not pulse, space"},
      {"convert --to yaml " + data("nec_04_08.db.txt"), 2, "--to"},
      {"convert --to flipper --parsed garbage.us", 1, "the code does not decode"},
      {"frobnicate", 2, ""},
  };
  for (const Case& c : cases) {
    Ran r = ircode(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

TEST_F(IrcodeTest, EncodesIntoEveryFormatAndDecodesBack) {
  struct Case {
    std::string args, line;
  } cases[] = {
      {"nec 0x04 0x08 --repeats 2", "NEC address 0x04 command 0x08 repeats 2"},
      {"necext 0x87EE 0xA25D", "NECext address 0x87EE command 0xA25D"},
      {"samsung32 7 2", "Samsung32 address 0x07 command 0x02"},
      {"rc5 5 0x35 --toggle", "RC5 address 0x05 command 0x35 toggle 1"},
      {"rc5x 0 0x4C", "RC5X address 0x00 command 0x4C toggle 0"},
      {"rc6 0 12 --toggle -r 1", "RC6 address 0x00 command 0x0C toggle 1 repeats 1"},
      {"sirc 1 0x15", "SIRC address 0x01 command 0x15 repeats 2"},  // three frames unless told
      {"sirc20 0x93A 0 -r 0", "SIRC20 address 0x093A command 0x00"},
  };
  for (const Case& c : cases) {
    for (const char* to : {"db", "bytes", "counts", "us", "mode2", "pronto", "flipper"}) {
      Ran e = ircode("encode " + c.args + " -t " + to + " -o code.out");
      ASSERT_EQ(e.status, 0) << c.args << " " << to << ": " << e.err;
      const std::string from =
          std::string(to) == "counts" || std::string(to) == "bytes" ? std::string(" --from ") + to : "";
      Ran d = ircode("decode code.out" + from);
      EXPECT_EQ(d.status, 0) << c.args << " " << to << ": " << d.err;
      // Flipper's parsed signals hold no repeats or toggle bit.
      if (std::string(to) == "flipper") continue;
      EXPECT_EQ(d.out, c.line + "\n") << c.args << " " << to;
    }
  }
  // The 9 ms / 4.5 ms leader in the database text.
  Ran r = ircode("encode nec 4 8");
  EXPECT_EQ(r.out.substr(0, 17), "4;136;40;2;68;20;");
}

TEST_F(IrcodeTest, VersionAndHelpNeedNoCommand) {
  Ran v = ircode("--version");
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out.rfind("ircode ", 0), 0u) << v.out;
  EXPECT_EQ(v.out.back(), '\n');
  EXPECT_EQ(ircode("--help").status, 0);
  EXPECT_EQ(ircode("").status, 2);  // a command is needed
}

TEST_F(IrcodeTest, ConvertsLosslesslyBetweenTheModuleForms) {
  ASSERT_EQ(ircode("convert " + data("nec_04_08.db.txt") + " -t bytes -o learnt.bin").status, 0);
  EXPECT_EQ(slurp(file("learnt.bin")), slurp(data("nec_04_08.bin")));
  ASSERT_EQ(ircode("convert learnt.bin -t counts -o learnt.counts").status, 0);
  Ran back = ircode("convert --from counts learnt.counts -t db");
  EXPECT_EQ(back.out, slurp(data("nec_04_08.db.txt")));
  // Through microseconds each count may move by up to 16.
  ASSERT_EQ(ircode("convert learnt.bin -t us -o learnt.us").status, 0);
  Ran via_us = ircode("convert learnt.us -t counts");
  Ran direct = ircode("convert learnt.bin -t counts");
  EXPECT_NE(via_us.out, direct.out);
  EXPECT_EQ(ircode("compare learnt.us learnt.bin").status, 0);
}

TEST_F(IrcodeTest, ConvertsToFlipperAndPronto) {
  Ran f = ircode("convert " + data("nec_04_08.db.txt") + " -t flipper --parsed --name Power");
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out,
            "Filetype: IR signals file\nVersion: 1\n#\nname: Power\ntype: parsed\nprotocol: NEC\n"
            "address: 04 00 00 00\ncommand: 08 00 00 00\n");
  Ran raw = ircode("convert " + data("nec_04_08.db.txt") + " -t flipper --carrier 38000");
  EXPECT_NE(raw.out.find("type: raw\nfrequency: 38000\nduty_cycle: 0.330000\ndata: 9063 4416 639 "), std::string::npos)
      << raw.out;
  Ran p = ircode("convert " + data("samsung_07_02.mode2") + " -t pronto --lead-out 50000 -o sam.pronto");
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(slurp(file("sam.pronto")).substr(0, 20), "0000 006D 0044 0000 ");
  EXPECT_EQ(ircode("compare sam.pronto " + data("samsung_07_02.mode2")).status, 0);
  EXPECT_EQ(ircode("decode sam.pronto").out, "Samsung32 address 0x07 command 0x02 repeats 1\n");
}

TEST_F(IrcodeTest, ComparesAndSaysWhere) {
  Ran same = ircode("compare " + data("nec_04_08.db.txt") + " " + data("nec_04_08.pronto"));
  EXPECT_EQ(same.status, 0) << same.out;
  EXPECT_EQ(same.out, "same: 71 durations within 100 us or 30 % (a lead-out space of one code left out)\n");
  put(file("off.us"), "9063 4416 639 1475 634\n");
  put(file("ref.us"), "9000 4500 562 562 562\n");
  Ran off = ircode("compare off.us ref.us");
  EXPECT_EQ(off.status, 1);
  EXPECT_EQ(off.out,
            "duration 3 (space): learnt 1475 us, reference 562 us, off by +913 us (+162 %)\n"
            "different: 1 of 5 durations compared differ; learnt 5, reference 5 durations\n");
}

// ----------------------------------------------------------- irda.db ----

TEST_F(IrcodeTest, StoresAndReadsACodeInANewDatabase) {
  EXPECT_EQ(ircode("db create irda.db").out, "irda.db: table tab_infrared created\n");
  EXPECT_EQ(ircode("db create irda.db").out, "irda.db: table tab_infrared already there\n");
  Ran p = ircode("db put irda.db " + data("nec_04_08.bin"));
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "irda.db: key 1: 71 durations stored\n");
  const std::string text = slurp(data("nec_04_08.db.txt"));
  EXPECT_EQ(rows(file("irda.db")), "1|ircode|" + text);  // the text has its line end in the fixture
  Ran g = ircode("db get irda.db");
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.out, text);
  ASSERT_EQ(ircode("db get irda.db -t us -o got.us").status, 0);
  EXPECT_EQ(ircode("decode got.us").out, "NEC address 0x04 command 0x08 repeats 1\n");
  // A second key, from a Flipper file, and the listing.
  ASSERT_EQ(ircode("db put irda.db --key 2 --label Vol_up --signal Vol_up " + data("remote.ir")).status, 0);
  Ran l = ircode("db list irda.db");
  EXPECT_EQ(l.out,
            "key 1  ircode  71 durations, NEC address 0x04 command 0x08 repeats 1\n"
            "key 2  Vol_up  67 durations, NECext address 0x87EE command 0xA05D\n")
      << l.out;
  // put without --create on a missing file, get of a key without a row.
  EXPECT_EQ(ircode("db put none.db " + data("nec_04_08.bin")).status, 2);
  EXPECT_FALSE(fs::exists(file("none.db")));
  Ran missing = ircode("db get irda.db --key 7");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no row with key 7 has a code"), std::string::npos);
}

TEST_F(IrcodeTest, TheLastMatchingRowWinsAsInTheSendTool) {
  const std::string db = file("irda.db");
  sql(db,
      "CREATE TABLE tab_infrared (key INTEGER, name TEXT, code TEXT, note TEXT);"
      "INSERT INTO tab_infrared VALUES (1, 'old', '4;136;40;2;68;20;0;18;147', 'a');"
      "INSERT INTO tab_infrared VALUES (2, 'other', '0;18;147', 'b');"
      "INSERT INTO tab_infrared VALUES (1, NULL, '0;1;2', 'skipped: NULL second column');"
      "INSERT INTO tab_infrared VALUES (1, 'new', '4;136;40', 'c');"
      "INSERT INTO tab_infrared VALUES (1, 'empty', NULL, 'skipped: NULL code');");
  Ran g = ircode("db get irda.db");
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.out, "4;136;40\n");
  EXPECT_NE(g.err.find("4 rows have key 1, 2 of them a code; the last of those is the one sent"), std::string::npos)
      << g.err;
  EXPECT_NE(g.err.find("an earlier row with key 1 has a longer code text (25 characters, this one 8)"),
            std::string::npos)
      << g.err;
  EXPECT_EQ(ircode("db get irda.db -t us").out, "9000\n");

  // put leaves one row with the key, keeping the last row's other columns;
  // other keys stay as they were.
  Ran p = ircode("db put irda.db " + data("nec_04_08.db.txt"));
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "irda.db: key 1: 71 durations stored (replacing 4 rows)\n");
  const std::string text = slurp(data("nec_04_08.db.txt"));
  EXPECT_EQ(rows(db, "SELECT key, name, code, note FROM tab_infrared ORDER BY key"),
            "1|new|" + text.substr(0, text.size() - 1) + "|c\n2|other|0;18;147|b\n");
  Ran again = ircode("db get irda.db");
  EXPECT_EQ(again.out, text);
  EXPECT_EQ(again.err, "");
}

TEST_F(IrcodeTest, BoundParametersOnly) {
  ASSERT_EQ(ircode("db create irda.db").status, 0);
  Ran p = ircode("db put irda.db --label \"x'); DROP TABLE tab_infrared; --\" " + data("rc5_05_35.us"));
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(rows(file("irda.db"), "SELECT name FROM tab_infrared"), "x'); DROP TABLE tab_infrared; --\n");
  EXPECT_EQ(ircode("db get irda.db --key '1 OR 1=1'").status, 2);
}

TEST_F(IrcodeTest, RefusesMalformedDatabasesClearly) {
  sql(file("notable.db"), "CREATE TABLE other (x);");
  sql(file("two.db"), "CREATE TABLE tab_infrared (key INTEGER, name TEXT); INSERT INTO tab_infrared VALUES (1, 'a');");
  sql(file("badtext.db"),
      "CREATE TABLE tab_infrared (key INTEGER, name TEXT, code TEXT); INSERT INTO tab_infrared VALUES (1, 'a', '4; "
      "1x6');");
  put(file("junk.db"), std::string(4096, 'j'));
  put(file("big.us"), [] {
    std::string s;
    for (int i = 0; i < 900; ++i) s += "508400 ";
    return s;
  }());
  ASSERT_EQ(ircode("db create ok.db").status, 0);
  struct Case {
    std::string args;
    int status;
    std::string err;
  } cases[] = {
      {"db get notable.db", 2, "no such table: tab_infrared (`ircode db create` makes the table)"},
      {"db get two.db", 2, "tab_infrared has 2 columns; the code text is its third column"},
      {"db put two.db " + data("rc5_05_35.us"), 2, "tab_infrared has 2 columns"},
      {"db get junk.db", 2, "file is not a database"},
      {"db get missing.db", 2, "missing.db: no such file"},
      {"db put missing.db " + data("rc5_05_35.us"), 2,
       "missing.db: no such file (`ircode db put --create` makes it and its table)"},
      {"db list /dev/zero", 2, "/dev/zero: not a database file (a character device)"},
      {"db get .", 2, ".: not a database file (a directory)"},
      {"db put /dev/null " + data("rc5_05_35.us"), 2, "/dev/null: not a database file (a character device)"},
      {"db put ok.db -k 99999999999999999999 " + data("rc5_05_35.us"), 2,
       "key '99999999999999999999' is not a whole number from -9223372036854775808 to 9223372036854775807"},
      {"db get ok.db -k -9223372036854775809", 2, "key '-9223372036854775809' is not a whole number"},
      {"db get ok.db -k 1.5", 2, "key '1.5' is not a whole number"},
      {"db get badtext.db -t us", 2, "the code text of key 1: line 1, column 5: '1x6' is not a number from 0 to 255"},
      {"db put ok.db big.us", 2, "the code text would be 10799 characters, more than the 10239 the IR send tool reads"},
  };
  for (const Case& c : cases) {
    Ran r = ircode(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
  }
  EXPECT_EQ(slurp(file("junk.db")), std::string(4096, 'j'));
  EXPECT_EQ(rows(file("ok.db")), "");
}

TEST_F(IrcodeTest, ALockedDatabaseIsReportedNotWaitedOnForever) {
  ASSERT_EQ(ircode("db create irda.db").status, 0);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(file("irda.db").c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  Ran r = ircode("db put irda.db " + data("rc5_05_35.us"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("database is locked (another program is writing to it; try again)"), std::string::npos) << r.err;
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  EXPECT_EQ(ircode("db put irda.db " + data("rc5_05_35.us")).status, 0);
}

}  // namespace
