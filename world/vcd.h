// Waveforms of the board's pins and lines as a Value Change Dump (VCD,
// IEEE 1364 four-state text format, used here with 0 and 1 only), readable
// by GTKWave and sigrok.
//
// Signals, in this order (one-bit wires, grouped in scopes):
//  - gpio:   pads GPN2 (reset key), GPN3 (DM9000 interrupt), GPN9-GPN11
//            (LEDs), GPL8 (IR emitter), GPL10 (FPGA interrupt, EINT18),
//            GPM2 (IR receiver), GPF14/GPF15 (TOUT0/TOUT1), as the GPIO
//            block reports their pad levels;
//  - relay:  the eight relay outputs of the FPGA relay register;
//  - serial: each port's transmit line (uartN_tx, board to far end) and
//            receive line (uartN_rx), idle high, with the start, data,
//            parity and stop bits of every character at their exact times;
//  - irq:    the interrupt requests into the kernel's irq layer (each
//            interrupt chip's output: EINT2 key, EINT3 DM9000, EINT18 FPGA,
//            EINT25 IR receiver, PWM timers 0 and 1), high while requested;
//  - wires of other sources, added with add_wire() (the IR ports'
//            envelopes ir_port1-8, scope "ir").
//
// The recorder is connected to its sources once, when the board is built:
// a recording starts with the true level of each signal (a character
// already on a line included) and then writes only changes. Outside a
// recording it keeps only the relay levels and the characters still on each
// line, and turns characters into edges once a recording starts; the pads
// and the irq lines are not followed then, their levels are read from the
// GPIO block and the kernel when a recording starts. Characters are announced
// to a wire when they start or earlier, so serial edges may lie in the
// future; they are kept back and written once the board's clock reaches
// them (the file's times never go backwards). Times are the board's
// virtual nanoseconds since power-on, so they match the kernel log.
//
// Output is deterministic: nothing from the host (no date, no path)
// goes into the file. The file is bounded: when the next change would take
// it past the limit, the recorder writes a closing note, closes it and
// keeps a notice for the console.
#pragma once
#include <hw/fpga/serial_line.h>
#include <twin/kernel.h>
#include <twin/time.h>
#include <util/result.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace hw::s3c6410 {
class Gpio;
}
namespace hw::fpga {
class Relay;
}

namespace world {
class SerialWorld;
class Wire;

class VcdRecorder {
 public:
  static constexpr std::uint64_t LIMIT_DEFAULT = std::uint64_t(256) << 20;  // bytes
  // Room kept for the closing note that ends a file at its limit.
  static constexpr std::uint64_t NOTE_RESERVE = 160;

  explicit VcdRecorder(twin::Kernel& k);
  ~VcdRecorder();  // closes a recording (without a notice)
  VcdRecorder(const VcdRecorder&) = delete;
  VcdRecorder& operator=(const VcdRecorder&) = delete;

  // Sources; each at most once, in any order, before the first start().
  void attach(hw::s3c6410::Gpio& gpio);
  void attach(hw::fpga::Relay& relay);
  void attach(SerialWorld& serial);
  void attach_irqs(twin::Kernel& k);
  // A one-bit wire of another source, at its level now; the index is for
  // set_wire(), which records a change at the current time. Before the
  // first start(), as the sources above.
  std::size_t add_wire(std::string name, std::string scope, bool value);
  void set_wire(std::size_t wire, bool level);

  struct SignalInfo {
    std::string name;   // "GPN9_led", "relay3", "uart0_tx"
    std::string scope;  // "gpio", "relay", "serial"
  };
  const std::vector<SignalInfo>& signals() const { return info_; }
  // Indices of the signals that `word` selects: its full name, the part of
  // a name before the first '_' ("GPN9", "uart0": both of its lines) or a
  // scope ("relay"); case-insensitive. Empty when nothing matches.
  std::vector<std::size_t> select(const std::string& word) const;

  // Starts recording into `path`, which is created or, when it already
  // holds a waveform (starts with "$date" or "$timescale"), replaced; any
  // other existing file is refused. `names` as for select(); empty: every
  // signal. An error when nothing was started.
  util::Status start(const std::string& path, const std::vector<std::string>& names);
  // Writes what is due up to now, the closing time, and closes the file.
  // An error when the file could not be written completely.
  util::Status stop();

  bool recording() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }  // of the current or last recording
  std::uint64_t bytes_written();                     // of the current or last recording
  std::size_t recorded_signals() const { return ids_used_; }
  twin::ns_t started_at() const { return started_; }
  void set_limit(std::uint64_t bytes) { limit_ = bytes; }
  std::uint64_t limit() const { return limit_; }
  // Notices of recordings that ended on their own (size limit, write error);
  // the caller shows them once.
  std::vector<std::string> take_notices();

 private:
  struct Edge {
    twin::ns_t t;
    bool v;
  };
  struct Signal {
    bool value = false;        // level now (after the edges due so far)
    std::deque<Edge> pending;  // serial edges not reached yet, in time order (while recording)
    // Serial wires: the characters that may still have edges now or later.
    // Outside a recording only these are kept; a recording expands them.
    std::deque<hw::fpga::LineChar> chars;
    int id = -1;  // VCD identifier index while recorded, else -1
  };
  std::size_t add_signal(std::string name, std::string scope, bool value);
  void change(std::size_t s, bool v);  // a change now
  void on_char(std::size_t s, const hw::fpga::LineChar& c);
  void expand(std::size_t s, const hw::fpga::LineChar& c);
  void settle(twin::ns_t upto);  // applies (and writes) edges due at or before upto
  void apply(std::size_t s, twin::ns_t t, bool v);
  void put(const std::string& text);  // counts, bounds
  void write_time(twin::ns_t t);
  void flush_buf();
  void end_at_limit();
  util::Status close();
  static std::string id_code(int n);

  twin::Kernel& k_;
  std::vector<SignalInfo> info_;
  std::vector<Signal> sig_;
  std::vector<std::size_t> serial_;    // signals with serial edges
  hw::s3c6410::Gpio* gpio_ = nullptr;  // followed only while recording, as the irq lines
  int gpio_index_[4][32];              // signal index per port and pin, or -1
  // The irq lines and their signals; followed only while recording (the
  // levels are read from the kernel when a recording starts).
  twin::Kernel* irq_kernel_ = nullptr;
  std::vector<std::pair<unsigned, std::size_t>> irq_signals_;
  std::size_t irq_watch_ = 0;
  std::size_t relay_first_ = 0;
  bool has_relay_ = false;

  std::FILE* file_ = nullptr;
  std::string path_;
  std::string buf_;  // written out in blocks
  std::uint64_t bytes_ = 0;
  std::uint64_t limit_ = LIMIT_DEFAULT;
  twin::ns_t last_time_ = -1;  // of the last "#t" written
  twin::ns_t started_ = 0;
  std::size_t ids_used_ = 0;
  bool write_error_ = false;
  std::vector<std::string> notices_;
};

}  // namespace world
