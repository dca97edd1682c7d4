#include "world/ir/formats.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace world::ir {

namespace {

// ------------------------------------------------------------- helpers ---

// Line and column (1-based) of a byte offset.
Error error_at(std::string_view text, std::size_t offset, std::string message) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return error(std::move(message), line, col);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only; nullopt when there is anything else or the value is
// above `max`.
std::optional<std::uint64_t> parse_uint(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::string quoted(std::string_view s) {
  std::string q = "'";
  for (char c : s.substr(0, 40)) q += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  if (s.size() > 40) q += "...";
  return q + "'";
}

Result<std::monostate> check_size(std::string_view data) {
  if (data.size() > MAX_INPUT_BYTES)
    return error("the input has " + std::to_string(data.size()) + " bytes, more than the " +
                 std::to_string(MAX_INPUT_BYTES) + " read");
  return std::monostate{};
}

// A word of a text and where it starts.
struct Word {
  std::string_view text;
  std::size_t offset;
};

// Words separated by blanks (and `extra` separators); '#' to the end of the
// line is a comment when `comments` is set.
std::vector<Word> words(std::string_view s, bool comments, std::string_view extra = {}) {
  std::vector<Word> out;
  std::size_t i = 0;
  auto sep = [&](char c) { return is_blank(c) || extra.find(c) != std::string_view::npos; };
  while (i < s.size()) {
    if (sep(s[i])) {
      ++i;
      continue;
    }
    if (comments && s[i] == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    const std::size_t b = i;
    while (i < s.size() && !sep(s[i]) && !(comments && s[i] == '#')) ++i;
    out.push_back({s.substr(b, i - b), b});
  }
  return out;
}

std::string hex_bytes(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02X %02X %02X %02X", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return b;
}

// A list of unsigned numbers: microseconds or counts.
Result<std::vector<std::uint32_t>> read_number_list(std::string_view text, std::uint32_t max, std::size_t max_count,
                                                    const char* what) {
  if (auto r = check_size(text); !r) return r.error();
  std::vector<std::uint32_t> out;
  for (const Word& w : words(text, true, ",")) {
    const auto v = parse_uint(w.text, max);
    if (!v) {
      if (all_digits(w.text))
        return error_at(text, w.offset,
                        w.text.size() > 12 ? std::string(what) + " " + quoted(w.text) + " is too large"
                                           : std::string(what) + " " + std::string(w.text) + " is above the largest, " +
                                                 std::to_string(max));
      return error_at(text, w.offset, quoted(w.text) + " is not a decimal number of " + what);
    }
    if (out.size() == max_count)
      return error_at(text, w.offset, "more than " + std::to_string(max_count) + " durations");
    out.push_back(static_cast<std::uint32_t>(*v));
  }
  if (out.empty()) return error("no duration in the text");
  return out;
}

std::string join(std::span<const std::uint32_t> v, char sep) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += sep;
    s += std::to_string(v[i]);
  }
  return s;
}

Result<std::monostate> check_module(std::span<const std::uint32_t> counts) {
  if (counts.empty()) return error("the code is empty");
  if (counts.size() > MODULE_MAX_DURATIONS)
    return error("the code has " + std::to_string(counts.size()) + " durations, more than the " +
                 std::to_string(MODULE_MAX_DURATIONS) + " the IR module sends");
  for (std::size_t i = 0; i < counts.size(); ++i)
    if (counts[i] > MAX_COUNTS)
      return error("duration " + std::to_string(i) + " (" + std::to_string(counts[i]) +
                   " counts) does not fit the module's 24 bits");
  return std::monostate{};
}

// ---------------------------------------------------------------- mode2 --

Result<Code> read_mode2(std::string_view text) {
  if (auto r = check_size(text); !r) return r.error();
  Code code;
  std::size_t ended_line = 0;  // the line of the timeout that ended the code
  std::size_t last_line = 0;   // the line of the last duration kept
  std::size_t line_no = 1;
  std::size_t line_start = 0;
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    const std::vector<Word> ws = words(line, true);
    for (std::size_t k = 0; k < ws.size(); ++k) {
      const Word& w = ws[k];
      const std::size_t off = line_start + w.offset;
      std::string_view kind = w.text;
      std::string_view number;
      std::size_t number_off = off;
      if (kind == "pulse" || kind == "space" || kind == "timeout" || kind == "carrier") {
        if (k + 1 >= ws.size()) return error_at(text, off, "'" + std::string(kind) + "' without its number");
        number = ws[k + 1].text;
        number_off = line_start + ws[k + 1].offset;
        ++k;
      } else if ((kind[0] == '+' || kind[0] == '-') && kind.size() > 1) {
        number = kind.substr(1);
        number_off = off + 1;
        kind = kind[0] == '+' ? "pulse" : "space";
      } else {
        return error_at(text, off,
                        quoted(kind) + " is not pulse, space, timeout, carrier or an ir-ctl +N / -N duration");
      }
      const auto v = parse_uint(number, MAX_DURATION_US);
      if (!v)
        return error_at(
            text, number_off,
            quoted(number) + " is not a number of microseconds from 0 to " + std::to_string(MAX_DURATION_US));
      if (kind == "carrier") {
        if (*v < MIN_CARRIER_HZ || *v > MAX_CARRIER_HZ)
          return error_at(text, number_off,
                          "carrier " + std::to_string(*v) + " Hz is outside " + std::to_string(MIN_CARRIER_HZ) +
                              " to " + std::to_string(MAX_CARRIER_HZ) + " Hz");
        code.carrier_hz = static_cast<std::uint32_t>(*v);
        continue;
      }
      if (kind == "timeout") {
        if (!code.us.empty() && !ended_line) ended_line = line_no;
        continue;
      }
      const bool pulse = kind == "pulse";
      if (ended_line) {
        if (pulse)
          return error_at(
              text, off,
              "a second code after the timeout on line " + std::to_string(ended_line) + "; keep one code per file");
        continue;
      }
      if (code.us.empty()) {
        if (!pulse) continue;  // the silence before the code
      } else if (Code::is_mark(code.us.size() - 1) == pulse) {
        return error_at(text, off,
                        std::string("two ") + (pulse ? "pulses" : "spaces") + " in a row (the other on line " +
                            std::to_string(last_line) + ")");
      }
      if (code.us.size() == MAX_DURATIONS)
        return error_at(text, off, "more than " + std::to_string(MAX_DURATIONS) + " durations");
      code.us.push_back(static_cast<std::uint32_t>(*v));
      last_line = line_no;
    }
    line_start = line_end + 1;
    ++line_no;
  }
  if (code.us.empty()) return error("no pulse in the text");
  return code;
}

std::string write_mode2(const Code& code) {
  std::string s;
  if (code.carrier_hz) s += "carrier " + std::to_string(*code.carrier_hz) + "\n";
  for (std::size_t i = 0; i < code.us.size(); ++i)
    s += (Code::is_mark(i) ? "pulse " : "space ") + std::to_string(code.us[i]) + "\n";
  return s;
}

// --------------------------------------------------------------- Pronto --

Result<Code> read_pronto(std::string_view text) {
  if (auto r = check_size(text); !r) return r.error();
  const std::vector<Word> ws = words(text, false);
  std::vector<std::uint32_t> v;
  for (const Word& w : ws) {
    if (w.text.size() != 4 ||
        !std::all_of(w.text.begin(), w.text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      return error_at(text, w.offset, quoted(w.text) + " is not a Pronto word (4 hex digits)");
    if (v.size() == 4 + MAX_DURATIONS)
      return error_at(text, w.offset, "more than " + std::to_string(MAX_DURATIONS) + " durations");
    v.push_back(static_cast<std::uint32_t>(std::strtoul(std::string(w.text).c_str(), nullptr, 16)));
  }
  if (v.size() < 4) return error("a Pronto code has at least 4 words; this one has " + std::to_string(v.size()));
  if (v[0] != 0) {
    char b[16];
    std::snprintf(b, sizeof b, "%04X", v[0]);
    return error_at(text, ws[0].offset,
                    std::string("only learned Pronto codes (0000) are read; this one is of type ") + b);
  }
  if (v[1] == 0) return error_at(text, ws[1].offset, "the frequency word is 0");
  const std::size_t pairs = std::size_t{v[2]} + v[3];
  if (pairs == 0) return error_at(text, ws[2].offset, "the code announces no burst pair");
  if (v.size() != 4 + 2 * pairs)
    return error_at(text, ws[2].offset,
                    "the pair counts (once " + std::to_string(v[2]) + ", repeat " + std::to_string(v[3]) +
                        ") announce " + std::to_string(4 + 2 * pairs) + " words; the code has " +
                        std::to_string(v.size()));
  const double period = v[1] * PRONTO_UNIT_US;
  const double carrier = 1e6 / period;
  if (carrier < MIN_CARRIER_HZ || carrier > MAX_CARRIER_HZ)
    return error_at(text, ws[1].offset,
                    "the frequency word gives a carrier of " + std::to_string(std::lround(carrier)) + " Hz, outside " +
                        std::to_string(MIN_CARRIER_HZ) + " to " + std::to_string(MAX_CARRIER_HZ) + " Hz");
  Code code;
  code.carrier_hz = static_cast<std::uint32_t>(std::lround(carrier));
  for (std::size_t k = 4; k < v.size(); ++k) {
    if (v[k] == 0) return error_at(text, ws[k].offset, "a duration of 0 carrier periods");
    const double us = std::floor(v[k] * period + 0.5);
    if (us > MAX_DURATION_US)
      return error_at(text, ws[k].offset, "a duration longer than " + std::to_string(MAX_DURATION_US) + " us");
    code.us.push_back(static_cast<std::uint32_t>(us));
  }
  return code;
}

Result<std::string> write_pronto(const Code& code, const WriteOptions& o) {
  if (code.us.empty()) return error("the code is empty");
  const std::uint32_t carrier = code.carrier_hz.value_or(o.default_carrier_hz);
  const long f = std::lround(1e6 / (carrier * PRONTO_UNIT_US));
  if (f < 1 || f > 0xFFFF) return error("a carrier of " + std::to_string(carrier) + " Hz has no Pronto frequency word");
  const double period = f * PRONTO_UNIT_US;
  std::vector<std::uint32_t> us = code.us;
  if (us.size() % 2) us.push_back(o.lead_out_us);
  char b[24];
  std::snprintf(b, sizeof b, "%04lX", f);
  std::string s = std::string("0000 ") + b;
  std::snprintf(b, sizeof b, "%04zX", us.size() / 2);
  s += std::string(" ") + b + " 0000";
  for (std::size_t i = 0; i < us.size(); ++i) {
    const long cycles = std::lround(us[i] / period);
    if (cycles < 1)
      return error("duration " + std::to_string(i) + " (" + std::to_string(us[i]) +
                   " us) is shorter than half a carrier period, which Pronto cannot hold");
    if (cycles > 0xFFFF)
      return error("duration " + std::to_string(i) + " (" + std::to_string(us[i]) +
                   " us) is longer than a Pronto word holds");
    std::snprintf(b, sizeof b, "%04lX", cycles);
    s += std::string(" ") + b;
  }
  return s + "\n";
}

// -------------------------------------------------------- Flipper Zero ---

struct Field {
  std::string value;
  std::size_t line;
  std::size_t column;  // of the value
};
struct RawSignal {
  std::string name;
  std::size_t line;
  std::map<std::string, Field> fields;
};

const char* const FLIPPER_KEYS[] = {"type", "protocol", "address", "command", "frequency", "duty_cycle", "data"};

Result<std::vector<RawSignal>> parse_flipper(std::string_view text) {
  if (auto r = check_size(text); !r) return r.error();
  std::vector<RawSignal> out;
  int state = 0;  // 0: Filetype expected, 1: Version expected, 2: signals
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return error("expected 'key: value', found " + quoted(line), line_no, 1);
    const std::string key(line.substr(0, colon));
    std::size_t vcol = colon + 1;
    while (vcol < line.size() && is_blank(line[vcol])) ++vcol;
    const std::string value(line.substr(vcol));
    if (state == 0) {
      if (key != "Filetype" || (value != "IR signals file" && value != "IR library file"))
        return error(
            "not a Flipper Zero IR file: it starts with " + quoted(line) + " instead of 'Filetype: IR signals file'",
            line_no, 1);
      state = 1;
      continue;
    }
    if (state == 1) {
      if (key != "Version") return error("expected 'Version: 1', found " + quoted(line), line_no, 1);
      if (value != "1")
        return error("version " + quoted(value) + " of the IR file format is not read (only 1)", line_no, vcol + 1);
      state = 2;
      continue;
    }
    if (key == "name") {
      if (value.empty()) return error("a signal without a name", line_no, vcol + 1);
      out.push_back({value, line_no, {}});
      continue;
    }
    if (out.empty()) return error("'" + key + "' before the first 'name:'", line_no, 1);
    if (std::find(std::begin(FLIPPER_KEYS), std::end(FLIPPER_KEYS), key) == std::end(FLIPPER_KEYS))
      return error("unknown key " + quoted(key) + " in signal " + quoted(out.back().name), line_no, 1);
    if (out.back().fields.count(key))
      return error("a second '" + key + "' in signal " + quoted(out.back().name) + " (the first on line " +
                       std::to_string(out.back().fields[key].line) + ")",
                   line_no, 1);
    out.back().fields[key] = {value, line_no, vcol + 1};
  }
  if (state < 2) return error(state == 0 ? "not a Flipper Zero IR file: no 'Filetype:' line" : "no 'Version:' line");
  if (out.empty()) return error("the file holds no signal");
  return out;
}

Result<std::uint32_t> flipper_hex32(const Field& f, const char* what) {
  const std::vector<Word> ws = words(f.value, false);
  if (ws.size() != 4) return error(std::string(what) + " " + quoted(f.value) + " is not 4 hex bytes", f.line, f.column);
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const std::string_view w = ws[k].text;
    if (w.size() != 2 || !std::isxdigit(static_cast<unsigned char>(w[0])) ||
        !std::isxdigit(static_cast<unsigned char>(w[1])))
      return error(quoted(w) + " is not a hex byte", f.line, f.column + ws[k].offset);
    v |= static_cast<std::uint32_t>(std::strtoul(std::string(w).c_str(), nullptr, 16)) << (8 * k);
  }
  return v;
}

const Field* field(const RawSignal& s, const char* key) {
  auto it = s.fields.find(key);
  return it == s.fields.end() ? nullptr : &it->second;
}

Result<FlipperSignal> convert_signal(const RawSignal& s) {
  FlipperSignal out;
  out.name = s.name;
  const Field* type = field(s, "type");
  if (!type) return error("signal " + quoted(s.name) + " has no 'type:'", s.line, 1);
  auto refuse = [&](std::initializer_list<const char*> keys) -> std::optional<Error> {
    for (const char* k : keys)
      if (const Field* f = field(s, k)) return error("a " + type->value + " signal takes no '" + k + "'", f->line, 1);
    return std::nullopt;
  };
  // The fields a signal of this type must have, in this order.
  auto need = [&](std::array<const char*, 3> keys) -> Result<std::array<const Field*, 3>> {
    std::array<const Field*, 3> fs{};
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (!(fs[k] = field(s, keys[k])))
        return error("signal " + quoted(s.name) + " has no '" + keys[k] + ":'", s.line, 1);
    return fs;
  };
  if (type->value == "raw") {
    if (auto e = refuse({"protocol", "address", "command"})) return *e;
    auto raw = need({"frequency", "duty_cycle", "data"});
    if (!raw) return raw.error();
    const auto [fr, dc, da] = *raw;
    const auto freq = parse_uint(fr->value, MAX_CARRIER_HZ);
    if (!freq || *freq < MIN_CARRIER_HZ)
      return error("frequency " + quoted(fr->value) + " is not a carrier from " + std::to_string(MIN_CARRIER_HZ) +
                       " to " + std::to_string(MAX_CARRIER_HZ) + " Hz",
                   fr->line, fr->column);
    char* endp = nullptr;
    const std::string dcs = dc->value;
    const double duty = std::strtod(dcs.c_str(), &endp);
    if (dcs.empty() || *endp != '\0' || !(duty > 0 && duty <= 1))
      return error("duty_cycle " + quoted(dcs) + " is not a fraction above 0 and at most 1", dc->line, dc->column);
    out.duty_cycle = duty;
    out.code.carrier_hz = static_cast<std::uint32_t>(*freq);
    for (const Word& w : words(da->value, false)) {
      const auto v = parse_uint(w.text, MAX_DURATION_US);
      if (!v)
        return error(quoted(w.text) + " is not a timing in microseconds from 0 to " + std::to_string(MAX_DURATION_US),
                     da->line, da->column + w.offset);
      if (out.code.us.size() == FLIPPER_MAX_TIMINGS)
        return error("more than the " + std::to_string(FLIPPER_MAX_TIMINGS) + " timings a Flipper Zero takes", da->line,
                     da->column + w.offset);
      out.code.us.push_back(static_cast<std::uint32_t>(*v));
    }
    if (out.code.us.empty()) return error("a raw signal without timings", da->line, da->column);
    return out;
  }
  if (type->value != "parsed")
    return error("type " + quoted(type->value) + " is neither raw nor parsed", type->line, type->column);
  if (auto e = refuse({"frequency", "duty_cycle", "data"})) return *e;
  auto parsed = need({"protocol", "address", "command"});
  if (!parsed) return parsed.error();
  const auto [pr, ad, co] = *parsed;
  auto a = flipper_hex32(*ad, "address");
  if (!a) return a.error();
  auto c = flipper_hex32(*co, "command");
  if (!c) return c.error();
  auto m = message_from_flipper({pr->value, *a, *c});
  if (!m) {
    Error e = m.error();
    e.line = pr->line;
    e.column = pr->column;
    return e;
  }
  out.parsed = *m;
  auto code = encode(*m);
  if (!code) return code.error();
  out.code = std::move(code).value();
  return out;
}

bool printable_name(std::string_view s) {
  return !s.empty() && s.size() <= 255 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

// ---------------------------------------------------------------- names --

std::string_view format_name(Format f) {
  switch (f) {
    case Format::Bytes: return "bytes";
    case Format::DbText: return "db";
    case Format::Counts: return "counts";
    case Format::Micros: return "us";
    case Format::Mode2: return "mode2";
    case Format::Pronto: return "pronto";
    case Format::Flipper: return "flipper";
  }
  return "?";
}

std::optional<Format> format_from_name(std::string_view s) {
  for (Format f : ALL_FORMATS)
    if (s == format_name(f)) return f;
  return std::nullopt;
}

std::string format_names() {
  std::string s;
  for (Format f : ALL_FORMATS) {
    if (!s.empty()) s += ", ";
    s += format_name(f);
  }
  return s;
}

bool is_count_format(Format f) { return f == Format::Bytes || f == Format::DbText || f == Format::Counts; }

// ------------------------------------------------ the module's counts ----

Result<std::vector<std::uint32_t>> counts_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return error("no byte: the code is empty");
  if (bytes.size() % 3)
    return error(std::to_string(bytes.size()) + " bytes are not a whole number of durations (3 bytes each)");
  if (bytes.size() > 3 * MODULE_MAX_DURATIONS)
    return error(std::to_string(bytes.size()) + " bytes are more than the " + std::to_string(3 * MODULE_MAX_DURATIONS) +
                 " the IR module sends");
  std::vector<std::uint32_t> out;
  for (std::size_t j = 0; j < bytes.size(); j += 3)
    out.push_back((std::uint32_t{bytes[j]} << 16) | (std::uint32_t{bytes[j + 1]} << 8) | bytes[j + 2]);
  return out;
}

Result<std::vector<std::uint32_t>> counts_from_db_text(std::string_view text) {
  if (auto r = check_size(text); !r) return r.error();
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ';') {
      ++i;
      continue;
    }
    const std::size_t b = i;
    while (i < text.size() && text[i] != ';') ++i;
    std::size_t s = b, e = i;
    while (s < e && is_blank(text[s])) ++s;
    while (e > s && is_blank(text[e - 1])) --e;
    if (s == e) {
      if (i == text.size()) break;  // blanks after the last ';'
      return error_at(text, b, "an empty number between two ';'");
    }
    const std::string_view piece = text.substr(s, e - s);
    for (std::size_t k = 0; k < piece.size(); ++k)
      if (!is_digit(piece[k]))
        return error_at(text, s + k, quoted(piece) + " is not a number from 0 to 255 (digits only)");
    const auto v = parse_uint(piece, 255);
    if (!v) {
      const auto big = parse_uint(piece, 0xFFFFFFFFull);
      std::string m = quoted(piece) + " is above 255";
      if (big) m += " (the IR send tool would send its low 8 bits, " + std::to_string(*big & 0xFF) + ")";
      return error_at(text, s, m);
    }
    if (bytes.size() == 3 * MODULE_MAX_DURATIONS)
      return error_at(text, s,
                      "more than " + std::to_string(3 * MODULE_MAX_DURATIONS) + " numbers (" +
                          std::to_string(MODULE_MAX_DURATIONS) + " durations, what the IR module sends)");
    bytes.push_back(static_cast<std::uint8_t>(*v));
  }
  if (bytes.empty()) return error("the code text holds no number");
  if (bytes.size() % 3)
    return error(std::to_string(bytes.size()) + " numbers are not a whole number of durations (3 numbers each)");
  return counts_from_bytes(bytes);
}

Result<std::vector<std::uint32_t>> counts_from_list(std::string_view text) {
  return read_number_list(text, MAX_COUNTS, MODULE_MAX_DURATIONS, "counts");
}

Result<std::vector<std::uint8_t>> bytes_from_counts(std::span<const std::uint32_t> counts) {
  if (auto r = check_module(counts); !r) return r.error();
  std::vector<std::uint8_t> out;
  for (std::uint32_t c : counts) {
    out.push_back(static_cast<std::uint8_t>(c >> 16));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

Result<std::string> db_text_from_counts(std::span<const std::uint32_t> counts) {
  auto bytes = bytes_from_counts(counts);
  if (!bytes) return bytes.error();
  std::string s;
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if (i) s += ';';
    s += std::to_string((*bytes)[i]);
  }
  if (s.size() > DB_TEXT_MAX)
    return error("the code text would be " + std::to_string(s.size()) + " characters, more than the " +
                 std::to_string(DB_TEXT_MAX) + " the IR send tool reads");
  return s;
}

Result<std::string> list_from_counts(std::span<const std::uint32_t> counts) {
  if (auto r = check_module(counts); !r) return r.error();
  return join(counts, ' ') + "\n";
}

Code code_from_counts(std::span<const std::uint32_t> counts) {
  Code c;
  for (std::uint32_t n : counts) c.us.push_back(counts_to_us(n));
  return c;
}

Result<std::vector<std::uint32_t>> counts_from_code(const Code& code) {
  if (code.us.empty()) return error("the code is empty");
  if (code.us.size() > MODULE_MAX_DURATIONS)
    return error("the code has " + std::to_string(code.us.size()) + " durations, more than the " +
                 std::to_string(MODULE_MAX_DURATIONS) + " the IR module sends");
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < code.us.size(); ++i) {
    auto c = us_to_counts(code.us[i]);
    if (!c) return error("duration " + std::to_string(i) + ": " + c.error().message);
    out.push_back(*c);
  }
  return out;
}

// -------------------------------------------------------- Flipper Zero ---

Result<Message> message_from_flipper(const FlipperFields& f) {
  std::optional<Protocol> p;
  for (Protocol q : ALL_PROTOCOLS)
    if (f.protocol == name(q)) p = q;
  if (!p) return error("protocol " + quoted(f.protocol) + " is not supported (supported: " + protocol_names() + ")");
  const FieldLimits l = limits(*p);
  if (f.address > l.max_address)
    return error(std::string(name(*p)) + " address " + hex_bytes(f.address) + " is out of its range (at most " +
                 std::to_string(l.max_address) + ")");
  if (f.command > l.max_command)
    return error(std::string(name(*p)) + " command " + hex_bytes(f.command) + " is out of its range (at most " +
                 std::to_string(l.max_command) + ")");
  Message m;
  m.protocol = *p;
  m.address = f.address;
  m.command = f.command;
  // Flipper sends RC5X as RC5 with the field bit cleared and the command's
  // low 6 bits: the extended command 64 + those bits.
  if (*p == Protocol::RC5X) m.command = 0x40 | (f.command & 0x3F);
  return m;
}

FlipperFields flipper_fields(const Message& m) {
  if (m.protocol == Protocol::RC5X) {
    if (m.command >= 0x40) return {"RC5X", m.address, m.command & 0x3F};
    return {"RC5", m.address, m.command};
  }
  return {std::string(name(m.protocol)), m.address, m.command};
}

Result<std::vector<std::string>> flipper_names(std::string_view text) {
  auto sigs = parse_flipper(text);
  if (!sigs) return sigs.error();
  std::vector<std::string> names;
  for (const RawSignal& s : *sigs) names.push_back(s.name);
  return names;
}

Result<FlipperSignal> read_flipper(std::string_view text, std::string_view want) {
  auto sigs = parse_flipper(text);
  if (!sigs) return sigs.error();
  if (want.empty()) return convert_signal(sigs->front());
  for (const RawSignal& s : *sigs)
    if (s.name == want) return convert_signal(s);
  std::string names;
  for (const RawSignal& s : *sigs) {
    if (names.size() > 400) {
      names += ", ...";
      break;
    }
    names += (names.empty() ? "" : ", ") + quoted(s.name);
  }
  return error("no signal named " + quoted(want) + " (the file has " + names + ")");
}

Result<std::string> write_flipper(std::span<const FlipperSignal> signals) {
  std::string s = "Filetype: IR signals file\nVersion: 1\n";
  for (const FlipperSignal& sig : signals) {
    if (!printable_name(sig.name))
      return error("signal name " + quoted(sig.name) + " is not 1 to 255 printable ASCII characters");
    s += "#\nname: " + sig.name + "\n";
    if (sig.parsed) {
      const FlipperFields f = flipper_fields(*sig.parsed);
      const FieldLimits l = limits(sig.parsed->protocol);
      if (sig.parsed->address > l.max_address || sig.parsed->command > l.max_command)
        return error("signal " + quoted(sig.name) + ": " + to_string(*sig.parsed) + " is out of its protocol's range");
      s += "type: parsed\nprotocol: " + f.protocol + "\naddress: " + hex_bytes(f.address) +
           "\ncommand: " + hex_bytes(f.command) + "\n";
      continue;
    }
    if (sig.code.us.empty()) return error("signal " + quoted(sig.name) + " is empty");
    if (sig.code.us.size() > FLIPPER_MAX_TIMINGS)
      return error("signal " + quoted(sig.name) + " has " + std::to_string(sig.code.us.size()) +
                   " timings, more than the " + std::to_string(FLIPPER_MAX_TIMINGS) + " a Flipper Zero takes");
    if (auto e = validate(sig.code)) return *e;
    char duty[32];
    std::snprintf(duty, sizeof duty, "%.6f", sig.duty_cycle);
    s += "type: raw\nfrequency: " + std::to_string(sig.code.carrier_hz.value_or(38'000)) + "\nduty_cycle: " + duty +
         "\ndata: " + join(sig.code.us, ' ') + "\n";
  }
  return s;
}

// ------------------------------------------------------- any format ------

Result<Code> read_code(Format f, std::string_view data, const ReadOptions& o) {
  Result<Code> r = error("unknown format");
  switch (f) {
    case Format::Bytes: {
      auto c = counts_from_bytes({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
      if (!c) return c.error();
      return code_from_counts(*c);
    }
    case Format::DbText: {
      auto c = counts_from_db_text(data);
      if (!c) return c.error();
      return code_from_counts(*c);
    }
    case Format::Counts: {
      auto c = counts_from_list(data);
      if (!c) return c.error();
      return code_from_counts(*c);
    }
    case Format::Micros: {
      auto v = read_number_list(data, MAX_DURATION_US, MAX_DURATIONS, "microseconds");
      if (!v) return v.error();
      return Code{std::move(v).value(), std::nullopt};
    }
    case Format::Mode2: return read_mode2(data);
    case Format::Pronto: return read_pronto(data);
    case Format::Flipper: {
      auto s = read_flipper(data, o.name);
      if (!s) return s.error();
      return std::move(s).value().code;
    }
  }
  return r;
}

Result<std::string> write_code(Format f, const Code& code, const WriteOptions& o) {
  if (auto e = validate(code)) return *e;
  if (code.us.empty() && !(f == Format::Flipper && o.parsed)) return error("the code is empty");
  switch (f) {
    case Format::Bytes: {
      auto c = counts_from_code(code);
      if (!c) return c.error();
      auto b = bytes_from_counts(*c);
      if (!b) return b.error();
      return std::string(b->begin(), b->end());
    }
    case Format::DbText: {
      auto c = counts_from_code(code);
      if (!c) return c.error();
      auto t = db_text_from_counts(*c);
      if (!t) return t.error();
      return *t + "\n";
    }
    case Format::Counts: {
      auto c = counts_from_code(code);
      if (!c) return c.error();
      return list_from_counts(*c);
    }
    case Format::Micros: return join(code.us, ' ') + "\n";
    case Format::Mode2: return write_mode2(code);
    case Format::Pronto: return write_pronto(code, o);
    case Format::Flipper: {
      FlipperSignal s;
      s.name = o.name;
      s.parsed = o.parsed;
      s.code = code;
      if (!s.code.carrier_hz) s.code.carrier_hz = o.default_carrier_hz;
      return write_flipper({&s, 1});
    }
  }
  return error("unknown format");
}

std::optional<Format> detect_format(std::string_view data) {
  std::size_t b = 0;
  while (b < data.size() && is_blank(data[b])) ++b;
  const std::string_view s = data.substr(b);
  if (s.empty()) return std::nullopt;
  if (s.substr(0, 9) == "Filetype:") return Format::Flipper;
  for (char c : s)
    if (c == '\0') return std::nullopt;
  const std::vector<Word> ws = words(s, false);
  const bool pronto = ws.size() >= 4 && ws[0].text == "0000" && std::all_of(ws.begin(), ws.end(), [](const Word& w) {
                        return w.text.size() == 4 && std::all_of(w.text.begin(), w.text.end(), [](char c) {
                                 return std::isxdigit(static_cast<unsigned char>(c));
                               });
                      });
  if (pronto) return Format::Pronto;
  for (const Word& w : words(s, true)) {
    if (w.text == "pulse" || w.text == "space" || w.text == "timeout" || w.text == "carrier") return Format::Mode2;
    if ((w.text[0] == '+' || w.text[0] == '-') && w.text.size() > 1 && is_digit(w.text[1])) return Format::Mode2;
  }
  if (s.find(';') != std::string_view::npos &&
      std::all_of(s.begin(), s.end(), [](char c) { return is_digit(c) || c == ';' || is_blank(c); }))
    return Format::DbText;
  const std::vector<Word> list = words(s, true, ",");
  if (!list.empty() && std::all_of(list.begin(), list.end(), [](const Word& w) { return all_digits(w.text); }))
    return Format::Micros;
  return std::nullopt;
}

std::optional<Format> detect_format(std::string_view data, std::string_view file_name) {
  if (file_name.size() > 4 && file_name.substr(file_name.size() - 4) == ".bin") return Format::Bytes;
  return detect_format(data);
}

Result<Code> read_any(std::string_view data, std::string_view file_name, const ReadOptions& o) {
  const std::optional<Format> f = detect_format(data, file_name);
  if (!f)
    return error("cannot tell the format of the code (" + format_names() +
                 "; the module's raw byte stream is read from files named *.bin)");
  return read_code(*f, data, o);
}

}  // namespace world::ir
