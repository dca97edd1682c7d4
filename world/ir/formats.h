// File and text formats of IR codes: reading with bounds and parse errors
// that name the line and column (or the byte), writing in the form the
// format's own tools write.
//
//   bytes    the IR module's byte stream: 3 bytes per duration, a 24-bit
//            big-endian count at 33,000,000 counts per second; no header.
//            At most 1000 durations (3000 bytes, what the module sends in one
//            write); the length must be a multiple of 3.
//   db       the same bytes as the ';'-separated decimal text kept in
//            irda.db ("4;136;40;2;68;20"). Read as the IR send tool splits
//            it (a run of ';' is one separator; ';' at the start or the end
//            is ignored), but strictly: each number 0-255, digits only (blanks
//            around it allowed). Written without blanks or a final ';', at most
//            DB_TEXT_MAX characters (the send tool's 10240-byte buffer with its
//            terminating zero).
//   counts   the module's durations as decimal counts, blank- or
//            comma-separated, at most 1000, each at most 16,777,215.
//   us       microseconds, blank- or comma-separated, '#' starts a comment.
//   mode2    LIRC mode2 / ir-ctl text: "pulse N" / "space N" lines, or ir-ctl's
//            "+N -N" words; "carrier N" sets the carrier; "timeout N" ends the
//            code; '#' starts a comment. Spaces before the first pulse are
//            dropped; two pulses or two spaces in a row are refused.
//   pronto   Pronto hex, learned form 0000 only: frequency word F (carrier
//            1 / (F * 0.241246 us)), once and repeat pair counts, then the
//            durations in carrier periods. Read: once sequence then the repeat
//            sequence once. Durations us = round(periods * F * 0.241246).
//            Written: everything as the once sequence, periods =
//            round(us / (F * 0.241246)); an odd count gets a lead-out space.
//   flipper  Flipper Zero .ir files ("Filetype: IR signals file", "Version: 1"):
//            raw signals (frequency, duty_cycle, data in microseconds, at most
//            1024 timings) and parsed signals (protocol, address, command as
//            4 little-endian hex bytes, in Flipper's field layout; RC5X stores
//            the low 6 bits of a command 64-127). A file of several signals
//            gives the one named, else the first.
//
// Count formats convert to microseconds with counts_to_us (nearest), and back
// exactly (us * 33). Code-to-code conversions between two count formats can
// keep the counts as they are (the *_counts functions).
#pragma once
#include "world/ir/code.h"
#include "world/ir/protocol.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace world::ir {

enum class Format { Bytes, DbText, Counts, Micros, Mode2, Pronto, Flipper };
inline constexpr Format ALL_FORMATS[] = {Format::Bytes, Format::DbText, Format::Counts, Format::Micros,
                                         Format::Mode2, Format::Pronto, Format::Flipper};

// "bytes", "db", "counts", "us", "mode2", "pronto", "flipper".
std::string_view format_name(Format f);
std::optional<Format> format_from_name(std::string_view s);
std::string format_names();
bool is_count_format(Format f);  // bytes, db, counts

inline constexpr std::size_t MAX_INPUT_BYTES = 1 << 20;  // any text or file read
inline constexpr std::size_t DB_TEXT_MAX = 10239;
inline constexpr std::size_t FLIPPER_MAX_TIMINGS = 1024;
inline constexpr double PRONTO_UNIT_US = 0.241246;

// ------------------------------------------------ the module's counts ----
Result<std::vector<std::uint32_t>> counts_from_bytes(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint32_t>> counts_from_db_text(std::string_view text);
Result<std::vector<std::uint32_t>> counts_from_list(std::string_view text);
// These check the module's bounds (1000 durations, 24 bits each).
Result<std::vector<std::uint8_t>> bytes_from_counts(std::span<const std::uint32_t> counts);
Result<std::string> db_text_from_counts(std::span<const std::uint32_t> counts);
Result<std::string> list_from_counts(std::span<const std::uint32_t> counts);
Code code_from_counts(std::span<const std::uint32_t> counts);
Result<std::vector<std::uint32_t>> counts_from_code(const Code& code);

// -------------------------------------------------------- Flipper Zero ---
struct FlipperSignal {
  std::string name;
  std::optional<Message> parsed;  // a parsed signal; the code is then its encoding
  Code code;
  double duty_cycle = 0.33;  // of a raw signal
};
// The signal named `name`, or the first when `name` is empty.
Result<FlipperSignal> read_flipper(std::string_view text, std::string_view name = {});
Result<std::vector<std::string>> flipper_names(std::string_view text);
// Parsed when the signal has a message of a protocol Flipper knows, else raw.
Result<std::string> write_flipper(std::span<const FlipperSignal> signals);
// The message's fields as Flipper stores them (protocol name, address,
// command), and back.
struct FlipperFields {
  std::string protocol;
  std::uint32_t address;
  std::uint32_t command;
};
FlipperFields flipper_fields(const Message& m);
Result<Message> message_from_flipper(const FlipperFields& f);

// ------------------------------------------------------- any format ------
struct ReadOptions {
  std::string name;  // Flipper: the signal to take
};
struct WriteOptions {
  std::string name = "code";                  // Flipper: the signal's name
  std::optional<Message> parsed;              // Flipper: write this parsed signal instead of raw
  std::uint32_t lead_out_us = 100'000;        // Pronto: final space added to an odd count
  std::uint32_t default_carrier_hz = 38'000;  // Pronto, Flipper raw: when the code has none
};
Result<Code> read_code(Format f, std::string_view data, const ReadOptions& o = {});
Result<std::string> write_code(Format f, const Code& code, const WriteOptions& o = {});
// Best guess from the text itself; bytes are never guessed.
std::optional<Format> detect_format(std::string_view data);
// The format of a file: a name ending in ".bin" is the module's byte stream,
// anything else is told from its text.
std::optional<Format> detect_format(std::string_view data, std::string_view file_name);
// Reads a file's code in whatever format it is (the console's "play this
// file"): fails when the format cannot be told.
Result<Code> read_any(std::string_view data, std::string_view file_name = {}, const ReadOptions& o = {});

}  // namespace world::ir
