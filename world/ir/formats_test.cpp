// Formats: the fixtures as users have them, round trips on a table of codes,
// and parse errors that say where.
#include "world/ir/formats.h"

#include "tests/support/host.h"
#include "world/ir/test_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

namespace {
using namespace world::ir;

using world::ir::testing::enc;
using world::ir::testing::msg;

std::string fixture(const char* name) {
  const std::filesystem::path p = std::filesystem::path(IR_TESTDATA) / name;
  EXPECT_TRUE(std::filesystem::is_regular_file(p)) << name;
  return testsupport::slurp(p);
}

// ------------------------------------------------------------ fixtures --

TEST(IrFixtures, EachFormatAsUsersHaveItDecodes) {
  struct Case {
    const char* file;
    Format format;
    Message want;
  } cases[] = {
      {"nec_04_08.db.txt", Format::DbText, msg(Protocol::NEC, 0x04, 0x08, 1)},
      {"nec_04_08.bin", Format::Bytes, msg(Protocol::NEC, 0x04, 0x08, 1)},
      {"nec_04_08.counts", Format::Counts, msg(Protocol::NEC, 0x04, 0x08, 1)},
      {"nec_04_08.pronto", Format::Pronto, msg(Protocol::NEC, 0x04, 0x08, 1)},
      {"samsung_07_02.mode2", Format::Mode2, msg(Protocol::Samsung32, 0x07, 0x02, 1)},
      {"sony_01_15.irctl", Format::Mode2, msg(Protocol::SIRC, 0x01, 0x15, 2)},
      {"rc5_05_35.us", Format::Micros, msg(Protocol::RC5, 0x05, 0x35, 0, true)},
      {"remote.ir", Format::Flipper, msg(Protocol::NEC, 0x04, 0x08)},
  };
  for (const Case& c : cases) {
    const std::string data = fixture(c.file);
    if (c.format != Format::Bytes && c.format != Format::Counts) {  // counts look like microseconds
      EXPECT_EQ(detect_format(data), c.format) << c.file;
    }
    Result<Code> code = read_code(c.format, data);
    ASSERT_TRUE(code.ok()) << c.file << ": " << code.error().text();
    Result<Message> m = decode(*code);
    ASSERT_TRUE(m.ok()) << c.file << ": " << m.error().text();
    EXPECT_EQ(*m, c.want) << c.file << ": " << to_string(*m);
    // Written in its own format and read again, the code is the same.
    Result<std::string> again = write_code(c.format, *code);
    ASSERT_TRUE(again.ok()) << c.file << ": " << again.error().text();
    Result<Code> back = read_code(c.format, *again);
    ASSERT_TRUE(back.ok()) << c.file << ": " << back.error().text();
    EXPECT_EQ(back->us, code->us) << c.file;
  }
}

TEST(IrFixtures, TheLearntCodeIsTheSameInEveryModuleForm) {
  const auto db = counts_from_db_text(fixture("nec_04_08.db.txt"));
  const std::string bin = fixture("nec_04_08.bin");
  const auto bytes = counts_from_bytes({reinterpret_cast<const std::uint8_t*>(bin.data()), bin.size()});
  const auto list = counts_from_list(fixture("nec_04_08.counts"));
  ASSERT_TRUE(db.ok() && bytes.ok() && list.ok());
  EXPECT_EQ(*db, *bytes);
  EXPECT_EQ(*db, *list);
  // Count formats convert to each other without passing through microseconds.
  EXPECT_EQ(*db_text_from_counts(*bytes) + "\n", fixture("nec_04_08.db.txt"));
  const auto back = bytes_from_counts(*db);
  EXPECT_EQ(std::string(back->begin(), back->end()), bin);
}

TEST(IrFixtures, FlipperFileGivesTheSignalNamedElseTheFirst) {
  const std::string ir = fixture("remote.ir");
  struct Case {
    const char* name;
    Message want;
  } cases[] = {
      {"Power", msg(Protocol::NEC, 0x04, 0x08)},        {"Vol_up", msg(Protocol::NECext, 0x87EE, 0xA05D)},
      {"Source", msg(Protocol::Samsung32, 0x07, 0x01)}, {"Mute", msg(Protocol::RC5, 0x05, 0x35)},
      {"Teletext", msg(Protocol::RC5X, 0x00, 0x4C)},  // stored as its low 6 bits, 0x0C
      {"Menu", msg(Protocol::RC6, 0x00, 0x0C)},         {"Sony_power", msg(Protocol::SIRC, 0x01, 0x15)},
      {"Sony_vcr", msg(Protocol::SIRC15, 0x97, 0x2A)},  {"Sony_bd_1", msg(Protocol::SIRC20, 0x093A, 0x00)},
      {"Learnt", msg(Protocol::NEC, 0x04, 0x08)},
  };
  for (const Case& c : cases) {
    Result<FlipperSignal> s = read_flipper(ir, c.name);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text();
    EXPECT_EQ(s->name, c.name);
    Result<Message> m = decode(s->code);
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().text();
    EXPECT_EQ(*m, c.want) << c.name << ": " << to_string(*m);
    if (s->parsed) {
      EXPECT_EQ(*s->parsed, c.want);
    }
  }
  EXPECT_EQ(read_flipper(ir)->name, "Power");
  Result<FlipperSignal> none = read_flipper(ir, "Eject");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message.find("no signal named 'Eject' (the file has 'Power', 'Vol_up'"), std::string::npos)
      << none.error().message;
  // Flipper's own byte layout on the air: NECext's address and command as
  // stored, SIRC20's 13-bit address after the 7 command bits.
  const Code vol = read_flipper(ir, "Vol_up")->code;
  std::uint8_t b[4] = {};
  for (int k = 0; k < 32; ++k)
    if (vol.us[3 + 2 * k] > 1000) b[k / 8] |= static_cast<std::uint8_t>(1 << (k % 8));
  EXPECT_EQ(b[0], 0xEE);
  EXPECT_EQ(b[1], 0x87);
  EXPECT_EQ(b[2], 0x5D);
  EXPECT_EQ(b[3], 0xA0);
}

TEST(IrFixtures, FlipperFileWrittenBackReadsTheSame) {
  const std::string ir = fixture("remote.ir");
  const auto names = flipper_names(ir);
  ASSERT_TRUE(names.ok());
  std::vector<FlipperSignal> sigs;
  for (const std::string& n : *names) sigs.push_back(*read_flipper(ir, n));
  Result<std::string> out = write_flipper(sigs);
  ASSERT_TRUE(out.ok()) << out.error().text();
  for (const FlipperSignal& s : sigs) {
    Result<FlipperSignal> again = read_flipper(*out, s.name);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->parsed, s.parsed) << s.name;
    EXPECT_EQ(again->code, s.code) << s.name;
  }
  // The parsed lines as Flipper writes them.
  EXPECT_NE(out->find("name: Teletext\ntype: parsed\nprotocol: RC5X\naddress: 00 00 00 00\ncommand: 0C 00 00 00\n"),
            std::string::npos)
      << *out;
  EXPECT_NE(out->find("name: Learnt\ntype: raw\nfrequency: 38000\nduty_cycle: 0.330000\ndata: 9063 4416 "),
            std::string::npos);
}

// ---------------------------------------------------------- round trips --

struct Sample {
  const char* what;
  Code code;
};

std::vector<Sample> samples() {
  std::vector<Sample> s = {
      {"NEC with repeats", enc(msg(Protocol::NEC, 0x04, 0x08, 2))},
      {"NECext", enc(msg(Protocol::NECext, 0x87EE, 0xA05D))},
      {"RC5X", enc(msg(Protocol::RC5X, 0x1F, 0x7F, 1, true))},
      {"RC6", enc(msg(Protocol::RC6, 0xA5, 0x3C))},
      {"SIRC20", enc(msg(Protocol::SIRC20, 0x1FFF, 0x55, 2))},
      {"learnt, odd", Code{{9063, 4416, 639, 475, 634, 1618, 615}, std::nullopt}},
      {"ends in a space", Code{{2400, 600, 1200, 600, 600, 25'000}, 40'000u}},
      {"longest module duration", Code{{MAX_MODULE_US, 1, 0}, std::nullopt}},
  };
  return s;
}

TEST(IrRoundTrip, ExactThroughMicrosecondAndCountFormats) {
  for (Format f : {Format::Micros, Format::Mode2, Format::Flipper, Format::Bytes, Format::DbText, Format::Counts}) {
    for (const Sample& s : samples()) {
      Result<std::string> text = write_code(f, s.code);
      ASSERT_TRUE(text.ok()) << format_name(f) << " " << s.what << ": " << text.error().text();
      Result<Code> back = read_code(f, *text);
      ASSERT_TRUE(back.ok()) << format_name(f) << " " << s.what << ": " << back.error().text();
      EXPECT_EQ(back->us, s.code.us) << format_name(f) << " " << s.what;
      if (f == Format::Mode2) {
        EXPECT_EQ(back->carrier_hz, s.code.carrier_hz) << s.what;
      }
      // The text written again is the same text.
      EXPECT_EQ(*write_code(f, *back), *text) << format_name(f) << " " << s.what;
    }
  }
}

TEST(IrRoundTrip, ProntoWithinHalfACarrierPeriod) {
  for (const Sample& s : samples()) {
    if (s.code.us.back() < 30) continue;  // shorter than half a period: Pronto cannot hold it
    Result<std::string> text = write_code(Format::Pronto, s.code);
    if (s.code.us[1] < 30) {
      EXPECT_FALSE(text.ok());
      continue;
    }
    ASSERT_TRUE(text.ok()) << s.what << ": " << text.error().text();
    Result<Code> back = read_code(Format::Pronto, *text);
    ASSERT_TRUE(back.ok()) << s.what << ": " << back.error().text();
    const std::uint32_t carrier = s.code.carrier_hz.value_or(38'000);
    const double period = 1e6 / *back->carrier_hz;
    EXPECT_NEAR(*back->carrier_hz, carrier, carrier * 0.005) << s.what;
    ASSERT_EQ(back->us.size(), s.code.us.size() + s.code.us.size() % 2) << s.what;
    for (std::size_t i = 0; i < s.code.us.size(); ++i)
      EXPECT_NEAR(back->us[i], s.code.us[i], period / 2 + 1) << s.what << " " << i;
    if (s.code.us.size() % 2) {
      EXPECT_NEAR(back->us.back(), 100'000, period);
    }
    EXPECT_EQ(*write_code(Format::Pronto, *back), *text) << s.what;  // and the text comes back word for word
  }
  // The published NEC timings in Pronto words at 38 kHz (frequency word 0x6D).
  EXPECT_EQ(write_code(Format::Pronto, Code{{9000, 4500, 563, 1687, 563}, 38'000u})->substr(0, 49),
            "0000 006D 0003 0000 0156 00AB 0015 0040 0015 0EDB");
}

TEST(IrRoundTrip, ProntoFixtureOnceAndRepeatParts) {
  Result<Code> c = read_code(Format::Pronto, fixture("nec_04_08.pronto"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->carrier_hz, 38'029u);  // 1 / (0x6D * 0.241246 us)
  EXPECT_EQ(c->us.size(), 2u * (0x22 + 2));
  EXPECT_EQ(c->us[0], 9019u);   // 0x157 periods
  EXPECT_EQ(c->us[68], 9019u);  // the repeat part starts with its leader
  EXPECT_EQ(c->us[69], 2261u);
}

// -------------------------------------------------------------- errors --

TEST(IrFormats, ParseErrorsSayWhere) {
  struct Case {
    const char* what;
    Format f;
    std::string text;
    std::size_t line, column;
    const char* why;
  } cases[] = {
      {"db above 255", Format::DbText, "4;136;300;2;68;20", 1, 7,
       "'300' is above 255 (the IR send tool would send its low 8 bits, 44)"},
      {"db sign", Format::DbText, "4;136;-1", 1, 7, "not a number from 0 to 255"},
      {"db blank piece", Format::DbText, "4;136; ;40", 1, 7, "an empty number"},
      {"db not thirds", Format::DbText, "4;136;40;2", 0, 0, "4 numbers are not a whole number of durations"},
      {"db empty", Format::DbText, ";;\n", 0, 0, "holds no number"},
      {"us word", Format::Micros, "9000 4500\n560 x60", 2, 5, "'x60' is not a decimal number"},
      {"us too long", Format::Micros, "9000 16777216", 1, 6, "above the largest, 16777215"},
      {"mode2 word", Format::Mode2, "pulse 9000\nspase 4500\n", 2, 1, "'spase' is not pulse, space"},
      {"mode2 two pulses", Format::Mode2, "pulse 9000\n  pulse 4500\n", 2, 3,
       "two pulses in a row (the other on line 1)"},
      {"mode2 no number", Format::Mode2, "pulse 9000\nspace\n", 2, 1, "'space' without its number"},
      {"mode2 second code", Format::Mode2, "+9000 -4500 +560\ntimeout 12000\n+9000\n", 3, 1,
       "a second code after the timeout on line 2"},
      {"mode2 carrier", Format::Mode2, "carrier 5\n+9000\n", 1, 9, "carrier 5 Hz is outside"},
      {"pronto word", Format::Pronto, "0000 006D 0001 0000\n0156 00G1\n", 2, 6, "'00G1' is not a Pronto word"},
      {"pronto counts", Format::Pronto, "0000 006D 0002 0000 0156 00AB", 1, 11, "announce 8 words; the code has 6"},
      {"pronto type", Format::Pronto, "0100 006D 0001 0000 0156 00AB", 1, 1, "only learned Pronto codes (0000)"},
      {"pronto zero", Format::Pronto, "0000 006D 0001 0000 0156 0000", 1, 26, "0 carrier periods"},
      {"flipper header", Format::Flipper, "Filetype: Flipper SubGhz Key File\nVersion: 1\n", 1, 1,
       "not a Flipper Zero IR file"},
      {"flipper version", Format::Flipper, "Filetype: IR signals file\nVersion: 2\n", 2, 10, "version '2'"},
      {"flipper hex", Format::Flipper,
       "Filetype: IR signals file\nVersion: 1\n#\nname: P\ntype: parsed\nprotocol: NEC\naddress: 04 0Z 00 00\ncommand: "
       "08 00 00 00\n",
       7, 13, "'0Z' is not a hex byte"},
      {"flipper protocol", Format::Flipper,
       "Filetype: IR signals file\nVersion: 1\n#\nname: P\ntype: parsed\nprotocol: NEC42\naddress: 04 00 00 "
       "00\ncommand: 08 00 00 00\n",
       6, 11, "protocol 'NEC42' is not supported"},
      {"flipper range", Format::Flipper,
       "Filetype: IR signals file\nVersion: 1\n#\nname: P\ntype: parsed\nprotocol: RC5\naddress: 20 00 00 00\ncommand: "
       "08 00 00 00\n",
       6, 11, "RC5 address 20 00 00 00 is out of its range"},
      {"flipper missing data", Format::Flipper,
       "Filetype: IR signals file\nVersion: 1\n#\nname: R\ntype: raw\nfrequency: 38000\nduty_cycle: 0.33\n", 4, 1,
       "signal 'R' has no 'data:'"},
      {"flipper data", Format::Flipper,
       "Filetype: IR signals file\nVersion: 1\nname: R\ntype: raw\nfrequency: 38000\nduty_cycle: 0.33\ndata: 9000 "
       "45x0\n",
       7, 12, "'45x0' is not a timing"},
      {"flipper key", Format::Flipper, "Filetype: IR signals file\nVersion: 1\nname: R\ncolour: red\n", 4, 1,
       "unknown key 'colour'"},
      {"flipper twice", Format::Flipper, "Filetype: IR signals file\nVersion: 1\nname: R\ntype: raw\ntype: raw\n", 5, 1,
       "a second 'type' in signal 'R' (the first on line 4)"},
  };
  for (const Case& c : cases) {
    Result<Code> r = read_code(c.f, c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().line, c.line) << c.what << ": " << r.error().text();
    EXPECT_EQ(r.error().column, c.column) << c.what << ": " << r.error().text();
    EXPECT_NE(r.error().message.find(c.why), std::string::npos) << c.what << ": " << r.error().message;
  }
}

TEST(IrFormats, DbTextIsSplitAsTheSendToolSplitsIt) {
  // Runs of ';' are one separator; ';' at either end is ignored.
  EXPECT_EQ(*counts_from_db_text(";4;;136;40;\n"), std::vector<std::uint32_t>{297'000});
  EXPECT_EQ(*counts_from_db_text(" 4 ;136; 40 "), std::vector<std::uint32_t>{297'000});
  EXPECT_EQ(read_code(Format::DbText, "4;136;40;2;68;20")->us, (std::vector<std::uint32_t>{9000, 4500}));
  EXPECT_EQ(*write_code(Format::DbText, Code{{9000, 4500}, std::nullopt}), "4;136;40;2;68;20\n");
}

TEST(IrFormats, BoundsOfTheModuleAndItsDatabase) {
  std::vector<std::uint8_t> bytes(3000, 1);
  EXPECT_EQ(counts_from_bytes(bytes)->size(), 1000u);
  bytes.resize(3003, 1);
  EXPECT_NE(counts_from_bytes(bytes).error().message.find("more than the 3000"), std::string::npos);
  bytes.resize(3001);
  EXPECT_NE(counts_from_bytes(bytes).error().message.find("not a whole number"), std::string::npos);

  std::string text;
  for (int i = 0; i < 3001; ++i) text += "1;";
  Result<std::vector<std::uint32_t>> r = counts_from_db_text(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().column, 6001u);

  Code many;
  many.us.assign(1001, 500);
  EXPECT_FALSE(write_code(Format::Bytes, many).ok());
  many.us.resize(1000);
  EXPECT_TRUE(write_code(Format::Bytes, many).ok());
  // 1000 durations of 0xFFFFFF counts would be 11,999 characters of text:
  // more than the send tool's buffer holds.
  std::vector<std::uint32_t> big(1000, MAX_COUNTS);
  Result<std::string> t = db_text_from_counts(big);
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().message.find("11999 characters, more than the 10239"), std::string::npos) << t.error().message;
  big.resize(850);  // 850 x 12 - 1 = 10199 characters: fits
  EXPECT_TRUE(db_text_from_counts(big).ok());
  EXPECT_NE(write_code(Format::Bytes, Code{{MAX_MODULE_US + 1}, std::nullopt}).error().message.find("24-bit"),
            std::string::npos);

  std::string huge(MAX_INPUT_BYTES + 1, '1');
  EXPECT_NE(read_code(Format::Micros, huge).error().message.find("more than the 1048576"), std::string::npos);
  std::string long_list;
  for (std::size_t i = 0; i <= MAX_DURATIONS; ++i) long_list += "500 ";
  EXPECT_NE(read_code(Format::Micros, long_list).error().message.find("more than 4096 durations"), std::string::npos);
  Code raw;
  raw.us.assign(FLIPPER_MAX_TIMINGS + 1, 500);
  EXPECT_NE(write_code(Format::Flipper, raw).error().message.find("more than the 1024"), std::string::npos);
}

TEST(IrFormats, Mode2TakesLircAndIrCtlForms) {
  const char* lirc = "space 16777215\npulse 9000\nspace 4500\npulse 560 # stop\ntimeout 12000\n";
  Result<Code> a = read_code(Format::Mode2, lirc);
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->us, (std::vector<std::uint32_t>{9000, 4500, 560}));
  Result<Code> b = read_code(Format::Mode2, "carrier 38000\n+9000 -4500\n+560\n# timeout 125000\n");
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->us, a->us);
  EXPECT_EQ(b->carrier_hz, 38'000u);
  EXPECT_EQ(write_code(Format::Mode2, *b).value(), "carrier 38000\npulse 9000\nspace 4500\npulse 560\n");
}

TEST(IrFormats, FlipperParsedSignalFromAMessage) {
  WriteOptions o;
  o.name = "Power";
  o.parsed = msg(Protocol::RC5X, 0x05, 0x4C);
  Result<std::string> s = write_code(Format::Flipper, enc(*o.parsed), o);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s,
            "Filetype: IR signals file\nVersion: 1\n#\nname: Power\ntype: parsed\nprotocol: RC5X\n"
            "address: 05 00 00 00\ncommand: 0C 00 00 00\n");
  EXPECT_EQ(read_flipper(*s)->parsed, o.parsed);
  o.name = "bad\nname";
  EXPECT_FALSE(write_code(Format::Flipper, enc(*o.parsed), o).ok());
}

TEST(IrFormats, DetectsTextFormatsButNeverGuessesBytes) {
  EXPECT_EQ(detect_format("9000 4500 560"), Format::Micros);
  EXPECT_EQ(detect_format("4;136;40"), Format::DbText);
  EXPECT_EQ(detect_format("pulse 9000"), Format::Mode2);
  EXPECT_EQ(detect_format("+9000 -4500"), Format::Mode2);
  EXPECT_EQ(detect_format("0000 006D 0001 0000 0156 00AB"), Format::Pronto);
  EXPECT_EQ(detect_format("\nFiletype: IR signals file\n"), Format::Flipper);
  EXPECT_EQ(detect_format(std::string("\x04\x88\x28", 3)), std::nullopt);
  EXPECT_EQ(detect_format(std::string("4\0"
                                      "1",
                                      3)),
            std::nullopt);
}

TEST(IrFormats, ReadAnyTellsTheFormatOrSaysItCannot) {
  EXPECT_EQ(read_any(fixture("nec_04_08.bin"), "learnt.bin")->us,
            read_code(Format::DbText, fixture("nec_04_08.db.txt"))->us);
  ReadOptions o;
  o.name = "Mute";
  EXPECT_EQ(decode(*read_any(fixture("remote.ir"), "remote.ir", o))->protocol, Protocol::RC5);
  Result<Code> r = read_any(fixture("nec_04_08.bin"), "learnt.raw");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("cannot tell the format"), std::string::npos);
}

// Seeded random and mangled inputs: every reader answers with a code or an
// error, within its bounds, and never reads or writes out of bounds (the
// sanitizer build checks the latter).
TEST(IrFormats, MangledInputsGiveErrorsNotCrashes) {
  const std::string seeds[] = {fixture("nec_04_08.db.txt"), fixture("nec_04_08.pronto"), fixture("samsung_07_02.mode2"),
                               fixture("sony_01_15.irctl"), fixture("remote.ir"),        fixture("rc5_05_35.us")};
  const char alphabet[] = "0123456789;:+- \n#abcdefpulsespace\x00\xff";
  std::mt19937 rng(2024);
  for (int round = 0; round < 3000; ++round) {
    std::string s = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: s.erase(at, 1 + rng() % 16); break;
        default: s.insert(at, std::string(1 + rng() % 4, alphabet[rng() % (sizeof alphabet - 1)])); break;
      }
    }
    for (Format f : ALL_FORMATS) {
      Result<Code> c = read_code(f, s);
      if (!c) {
        EXPECT_FALSE(c.error().message.empty());
        continue;
      }
      EXPECT_FALSE(validate(*c)) << format_name(f);
      (void)decode(*c);
      for (Format g : ALL_FORMATS) (void)write_code(g, *c);
    }
  }
}

}  // namespace
