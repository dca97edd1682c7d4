// ircode: the IR code tool of the board's engineers. Converts codes between
// the module's byte stream, the irda.db text, LIRC mode2 / ir-ctl, Pronto,
// Flipper Zero files and plain lists; decodes, encodes and compares codes;
// reads and writes the codes of irda.db. See README.md beside this file.
//
// Exit status: 0 done (codes the same, code decoded); 1 the answer is no (the
// code does not decode, the codes differ, no row with the key); 2 the input,
// the database or the command line is wrong.
#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "tools/ircode/irda_db.h"
#include "world/ir/formats.h"

namespace {

using namespace world::ir;

constexpr int EXIT_NO = 1;
constexpr int EXIT_BAD = 2;

// An error that ends the command with status 2 (or the given one).
struct Failure {
  std::string message;
  int status = EXIT_BAD;
};

[[noreturn]] void fail(std::string message, int status = EXIT_BAD) { throw Failure{std::move(message), status}; }

// The whole of a file (or standard input), at most MAX_INPUT_BYTES: a pipe
// or a device is read up to that bound.
std::string read_input(const std::string& path) {
  FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!f) fail(path + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (f != stdin) std::fclose(f);
    fail(path + ": is a directory");
  }
  std::string data;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    data.append(buf, n);
    if (data.size() > MAX_INPUT_BYTES) {
      if (f != stdin) std::fclose(f);
      fail(path + ": more than " + std::to_string(MAX_INPUT_BYTES) + " bytes");
    }
  }
  const int read_errno = errno;
  const bool bad = std::ferror(f);
  if (f != stdin) std::fclose(f);
  if (bad) fail(path + ": read error: " + std::strerror(read_errno));
  return data;
}

void write_output(const std::string& path, const std::string& data) {
  if (path.empty() || path == "-") {
    std::fwrite(data.data(), 1, data.size(), stdout);
    if (std::fflush(stdout) != 0) fail(std::string("standard output: ") + std::strerror(errno));
    return;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail(path + ": " + std::strerror(errno));
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  if (std::fclose(f) != 0 || !ok) fail(path + ": write error");
}

std::string where(const std::string& path, const Error& e) {
  return (path == "-" ? "<stdin>" : path) + ": " + e.text();
}

Format input_format(const std::string& path, const std::string& data, const std::string& named) {
  if (!named.empty()) return *format_from_name(named);
  if (auto f = detect_format(data, path)) return *f;
  fail((path == "-" ? std::string("<stdin>") : path) + ": cannot tell its format; name it with --from (" +
       format_names() + "; bytes for the module's raw byte stream)");
}

// A code as read from a file, with its counts when the format has them.
struct Input {
  Format format;
  Code code;
  std::optional<std::vector<std::uint32_t>> counts;
  std::optional<Message> parsed;  // a Flipper parsed signal
  std::string name;               // a Flipper signal's name
};

Input read_code_file(const std::string& path, const std::string& from, const std::string& signal) {
  const std::string data = read_input(path);
  Input in;
  in.format = input_format(path, data, from);
  if (!signal.empty() && in.format != Format::Flipper) fail("--signal names a signal of a Flipper file");
  Result<std::vector<std::uint32_t>> counts = error("");
  switch (in.format) {
    case Format::Bytes:
      counts = counts_from_bytes({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
      break;
    case Format::DbText: counts = counts_from_db_text(data); break;
    case Format::Counts: counts = counts_from_list(data); break;
    case Format::Flipper: {
      Result<FlipperSignal> s = read_flipper(data, signal);
      if (!s) fail(where(path, s.error()));
      in.code = s->code;
      in.parsed = s->parsed;
      in.name = s->name;
      return in;
    }
    default: {
      Result<Code> c = read_code(in.format, data);
      if (!c) fail(where(path, c.error()));
      in.code = std::move(c).value();
      return in;
    }
  }
  if (!counts) fail(where(path, counts.error()));
  in.counts = *counts;
  in.code = code_from_counts(*counts);
  return in;
}

// Writes a code in a format; count formats take the counts as read when the
// input had them, so that bytes, db text and count lists convert losslessly.
std::string render(Format to, const Input& in, const WriteOptions& o, std::optional<std::uint32_t> carrier) {
  Code code = in.code;
  if (carrier) code.carrier_hz = *carrier;
  if (is_count_format(to) && in.counts) {
    switch (to) {
      case Format::Bytes: {
        auto b = bytes_from_counts(*in.counts);
        if (!b) fail(b.error().text());
        return std::string(b->begin(), b->end());
      }
      case Format::DbText: {
        auto t = db_text_from_counts(*in.counts);
        if (!t) fail(t.error().text());
        return *t + "\n";
      }
      default: {
        auto t = list_from_counts(*in.counts);
        if (!t) fail(t.error().text());
        return *t;
      }
    }
  }
  Result<std::string> s = write_code(to, code, o);
  if (!s) fail(s.error().text());
  return *s;
}

std::uint32_t parse_field(const std::string& s, const char* what) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (s.empty() || s[0] == '-' || s[0] == '+' || *end != '\0' || errno == ERANGE || v > 0xFFFFFFFFull)
    fail(std::string(what) + " '" + s + "' is not a number (decimal, 0x hex or 0 octal)");
  return static_cast<std::uint32_t>(v);
}

Protocol parse_protocol(const std::string& s) {
  auto p = protocol_from_name(s);
  if (!p) fail("unknown protocol '" + s + "' (" + protocol_names() + ")");
  return *p;
}

// A key of tab_infrared: a whole decimal number within SQLite's integers.
long long parse_key(const std::string& s) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0])) || *end != '\0' || errno == ERANGE)
    fail("key '" + s + "' is not a whole number from " + std::to_string(LLONG_MIN) + " to " +
         std::to_string(LLONG_MAX));
  return v;
}

std::string db_text_of(const Input& in) {
  if (in.counts) {
    auto t = db_text_from_counts(*in.counts);
    if (!t) fail(t.error().text());
    return *t;
  }
  auto c = counts_from_code(in.code);
  if (!c) fail(c.error().text());
  auto t = db_text_from_counts(*c);
  if (!t) fail(t.error().text());
  return *t;
}

ircode::IrdaDb open_db(const std::string& path, ircode::IrdaDb::Mode mode) {
  auto db = ircode::IrdaDb::open(path, mode);
  if (!db) fail(db.error().message);
  return std::move(*db);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"ircode: convert, decode, encode and compare IR codes; read and write the codes of irda.db"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("ircode ") + IRCODE_VERSION);
  const std::vector<std::string> formats = [] {
    std::vector<std::string> v;
    for (Format f : ALL_FORMATS) v.emplace_back(format_name(f));
    return v;
  }();

  // Options shared by several commands.
  std::string input, from, to, output, signal, name = "code";
  std::optional<std::uint32_t> carrier;
  std::uint32_t lead_out = 100'000;
  bool parsed = false;
  auto add_input = [&](CLI::App* c) {
    c->add_option("input", input, "file with the code, - for standard input")->required();
    c->add_option("-f,--from", from, "input format (default: from the text; .bin files are bytes)")
        ->check(CLI::IsMember(formats));
    c->add_option("--signal", signal, "Flipper file: the signal of this name (default: the first)");
  };
  auto add_output = [&](CLI::App* c, bool required) {
    auto* o = c->add_option("-t,--to", to, required ? "output format" : "output format (default: db)")
                  ->check(CLI::IsMember(formats));
    if (required) o->required();
    c->add_option("-o,--output", output, "output file (default: standard output)");
    c->add_option("--name", name, "Flipper: the name of the signal written (default: code)");
    c->add_option("--carrier", carrier, "carrier in Hz for the formats that hold one")
        ->check(CLI::Range(MIN_CARRIER_HZ, MAX_CARRIER_HZ));
    c->add_option("--lead-out", lead_out, "Pronto: space added after a code that ends with a mark, us (default 100000)")
        ->check(CLI::Range(1u, MAX_DURATION_US));
  };

  CLI::App* convert = app.add_subcommand("convert", "convert a code from one format to another");
  add_input(convert);
  add_output(convert, true);
  convert->add_flag("--parsed", parsed, "Flipper: decode the code and write it as a parsed signal");

  std::string protocol;
  CLI::App* decode_cmd = app.add_subcommand("decode", "decode a code: protocol, address, command");
  add_input(decode_cmd);
  decode_cmd->add_option("-p,--protocol", protocol, "decode as this protocol only");

  std::string address, command;
  std::optional<unsigned> repeats;
  bool toggle = false, full_repeats = false, raw = false;
  CLI::App* encode_cmd = app.add_subcommand("encode", "encode protocol, address and command into a code");
  encode_cmd->add_option("protocol", protocol, protocol_names())->required();
  encode_cmd->add_option("address", address, "address (decimal or 0x hex)")->required();
  encode_cmd->add_option("command", command, "command (decimal or 0x hex)")->required();
  encode_cmd->add_option("-r,--repeats", repeats, "frames or repeat codes after the first (default 0; SIRC 2)")
      ->check(CLI::Range(0u, MAX_REPEATS));
  encode_cmd->add_flag("--toggle", toggle, "RC5/RC6: toggle bit 1");
  encode_cmd->add_flag("--full-repeats", full_repeats, "NEC: repeat whole frames instead of repeat codes");
  encode_cmd->add_flag("--raw", raw, "Flipper: write the timings instead of a parsed signal");
  add_output(encode_cmd, false);

  std::string reference, ref_from, ref_signal;
  CLI::App* compare_cmd = app.add_subcommand("compare", "compare a learnt code with a reference");
  add_input(compare_cmd);
  compare_cmd->add_option("reference", reference, "file with the reference code")->required();
  compare_cmd->add_option("--ref-from", ref_from, "format of the reference")->check(CLI::IsMember(formats));
  compare_cmd->add_option("--ref-signal", ref_signal, "Flipper reference: the signal of this name");

  std::string db_path;
  std::string key_text = "1";
  std::optional<std::string> label;
  bool create = false;
  CLI::App* db = app.add_subcommand("db", "read and write the codes of an irda.db");
  db->require_subcommand(1);
  CLI::App* db_create = db->add_subcommand("create", "create the table tab_infrared (and the file)");
  db_create->add_option("db", db_path, "database file")->required();
  CLI::App* db_get = db->add_subcommand("get", "the code of a key, as the IR send tool reads it");
  db_get->add_option("db", db_path, "database file")->required();
  db_get->add_option("-k,--key", key_text, "key (default 1, the one the IR send tool sends)");
  add_output(db_get, false);
  CLI::App* db_put = db->add_subcommand("put", "store a code under a key (replacing its rows)");
  db_put->add_option("db", db_path, "database file")->required();
  add_input(db_put);
  db_put->add_option("-k,--key", key_text, "key (default 1)");
  db_put->add_option("--label", label, "the row's second column (default: the replaced row's, else ircode)");
  db_put->add_flag("--create", create, "create the file and the table if they are missing");
  CLI::App* db_list = db->add_subcommand("list", "the rows of tab_infrared");
  db_list->add_option("db", db_path, "database file")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --version
    app.exit(e);
    return EXIT_BAD;
  }

  try {
    const long long key = parse_key(key_text);
    WriteOptions wo;
    wo.name = name;
    wo.lead_out_us = lead_out;

    if (*convert) {
      Input in = read_code_file(input, from, signal);
      const Format out = *format_from_name(to);
      if (parsed) {
        if (out != Format::Flipper) fail("--parsed is for the flipper format");
        Result<Message> m = in.parsed ? Result<Message>(*in.parsed) : decode(in.code);
        if (!m) fail("the code does not decode: " + m.error().text(), EXIT_NO);
        wo.parsed = *m;
      }
      write_output(output, render(out, in, wo, carrier));
      return 0;
    }

    if (*decode_cmd) {
      Input in = read_code_file(input, from, signal);
      Result<Message> m = protocol.empty() ? decode(in.code) : decode(in.code, parse_protocol(protocol));
      if (!m) fail(m.error().text(), EXIT_NO);
      std::printf("%s\n", to_string(*m).c_str());
      return 0;
    }

    if (*encode_cmd) {
      Message m;
      m.protocol = parse_protocol(protocol);
      m.address = parse_field(address, "address");
      m.command = parse_field(command, "command");
      m.repeats = repeats.value_or(default_repeats(m.protocol));
      m.toggle = toggle;
      m.full_repeats = full_repeats;
      Result<Code> c = encode(m);
      if (!c) fail(c.error().text());
      Input in{Format::Micros, *c, std::nullopt, m, ""};
      const Format out = to.empty() ? Format::DbText : *format_from_name(to);
      if (out == Format::Flipper && !raw) wo.parsed = m;
      write_output(output, render(out, in, wo, carrier));
      return 0;
    }

    if (*compare_cmd) {
      Input learnt = read_code_file(input, from, signal);
      Input ref = read_code_file(reference, ref_from, ref_signal);
      Comparison c = compare(learnt.code, ref.code);
      std::fputs(c.report().c_str(), stdout);
      return c.same() ? 0 : EXIT_NO;
    }

    if (*db_create) {
      ircode::IrdaDb d = open_db(db_path, ircode::IrdaDb::Mode::Create);
      const auto made = d.create_table();
      if (!made) fail(db_path + ": " + made.error().message);
      std::printf("%s: %s\n", db_path.c_str(),
                  *made ? "table tab_infrared created" : "table tab_infrared already there");
      return 0;
    }

    if (*db_get) {
      ircode::IrdaDb d = open_db(db_path, ircode::IrdaDb::Mode::Read);
      const auto got = d.get(key);
      if (!got) fail(db_path + ": " + got.error().message);
      const std::optional<ircode::IrdaDb::Stored>& st = *got;
      if (!st)
        fail(db_path + ": no row with key " + std::to_string(key) + " has a code (second and third columns not NULL)",
             EXIT_NO);
      if (st->matching > 1)
        std::fprintf(stderr, "ircode: %zu rows have key %lld, %zu of them a code; the last of those is the one sent\n",
                     st->matching, key, st->counting);
      if (st->longest_earlier > st->text.size())
        std::fprintf(stderr,
                     "ircode: warning: an earlier row with key %lld has a longer code text (%zu characters, this one "
                     "%zu); a sender that copies each row over the previous one keeps its tail "
                     "(`ircode db put` leaves one row per key)\n",
                     key, st->longest_earlier, st->text.size());
      if (to.empty() || to == "db") {
        write_output(output, st->text + "\n");
        return 0;
      }
      Result<std::vector<std::uint32_t>> counts = counts_from_db_text(st->text);
      if (!counts) fail(db_path + ": the code text of key " + std::to_string(key) + ": " + counts.error().text());
      Input in{Format::DbText, code_from_counts(*counts), *counts, std::nullopt, ""};
      write_output(output, render(*format_from_name(to), in, wo, carrier));
      return 0;
    }

    if (*db_put) {
      Input in = read_code_file(input, from, signal);
      const std::string text = db_text_of(in);
      ircode::IrdaDb d = open_db(db_path, create ? ircode::IrdaDb::Mode::Create : ircode::IrdaDb::Mode::Write);
      if (create)
        if (const auto made = d.create_table(); !made) fail(db_path + ": " + made.error().message);
      const auto put = d.put(key, text, label);
      if (!put) fail(db_path + ": " + put.error().message);
      const std::size_t replaced = *put;
      std::printf(
          "%s: key %lld: %zu durations stored%s\n", db_path.c_str(), key, text.empty() ? 0 : in.code.us.size(),
          replaced ? (" (replacing " + std::to_string(replaced) + (replaced == 1 ? " row)" : " rows)")).c_str() : "");
      return 0;
    }

    if (*db_list) {
      ircode::IrdaDb d = open_db(db_path, ircode::IrdaDb::Mode::Read);
      const auto rows = d.list();
      if (!rows) fail(db_path + ": " + rows.error().message);
      for (const auto& r : *rows) {
        std::string what;
        if (!r.text) {
          what = "no code (NULL)";
        } else {
          auto c = counts_from_db_text(*r.text);
          if (!c) {
            what = "unreadable code: " + c.error().text();
          } else {
            Result<Message> m = decode(code_from_counts(*c));
            what = std::to_string(c->size()) + " durations, " + (m ? to_string(*m) : "not decoded");
          }
        }
        std::printf("key %s  %s  %s\n", r.key.c_str(), r.label.c_str(), what.c_str());
      }
      return 0;
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "ircode: %s\n", f.message.c_str());
    return f.status;
  }
  return EXIT_BAD;
}
