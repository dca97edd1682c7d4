// Value Change Dump recorder of the board's pins and lines.
#include "world/vcd.h"

#include "world/serial.h"

#include <hw/fpga/relay.h>
#include <hw/s3c6410/gpio.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace world {

using hw::s3c6410::Port;

namespace {
constexpr std::size_t WRITE_BLOCK = 64 * 1024;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct PadSignal {
  Port port;
  unsigned pin;
  const char* name;
};
constexpr PadSignal PADS[] = {
    {Port::N, 2, "GPN2_key"},      {Port::N, 3, "GPN3_dm9000_irq"}, {Port::N, 9, "GPN9_led"},
    {Port::N, 10, "GPN10_led"},    {Port::N, 11, "GPN11_led"},      {Port::L, 8, "GPL8_ir_tx"},
    {Port::L, 10, "GPL10_eint18"}, {Port::M, 2, "GPM2_ir_rx"},      {Port::F, 14, "GPF14_tout0"},
    {Port::F, 15, "GPF15_tout1"},
};
}  // namespace

VcdRecorder::VcdRecorder(twin::Kernel& k) : k_(k) {
  for (auto& port : gpio_index_) std::fill(std::begin(port), std::end(port), -1);
}

VcdRecorder::~VcdRecorder() {
  if (file_) {
    settle(k_.now());
    (void)close();  // nobody is left to tell
  }
}

std::size_t VcdRecorder::add_signal(std::string name, std::string scope, bool value) {
  info_.push_back({std::move(name), std::move(scope)});
  sig_.push_back(Signal{value, {}, {}, -1});
  return sig_.size() - 1;
}

void VcdRecorder::attach(hw::s3c6410::Gpio& gpio) {
  for (const PadSignal& p : PADS)
    gpio_index_[unsigned(p.port)][p.pin] = int(add_signal(p.name, "gpio", gpio.pad_level(p.port, p.pin)));
  gpio_ = &gpio;
  // Outside a recording the pads are not followed: a recording takes their
  // levels when it starts.
  gpio.watch([this](Port port, unsigned pin, bool level) {
    if (!file_ || pin >= 32) return;
    const int s = gpio_index_[unsigned(port)][pin];
    if (s >= 0) change(std::size_t(s), level);
  });
}

void VcdRecorder::attach(hw::fpga::Relay& relay) {
  relay_first_ = sig_.size();
  has_relay_ = true;
  for (unsigned n = 0; n < hw::fpga::Relay::OUTPUTS; ++n)
    add_signal("relay" + std::to_string(n), "relay", relay.output(n));
  relay.watch([this](twin::ns_t, std::uint8_t old_state, std::uint8_t new_state) {
    for (unsigned n = 0; n < hw::fpga::Relay::OUTPUTS; ++n)
      if (((old_state ^ new_state) >> n) & 1u) change(relay_first_ + n, (new_state >> n) & 1u);
  });
}

void VcdRecorder::attach_irqs(twin::Kernel& k) {
  struct Line {
    unsigned irq;
    const char* name;
  };
  static constexpr Line lines[] = {{103, "irq103_eint2"},  {104, "irq104_eint3"}, {119, "irq119_eint18"},
                                   {126, "irq126_eint25"}, {96, "irq96_timer0"},  {97, "irq97_timer1"}};
  for (const Line& l : lines) irq_signals_.emplace_back(l.irq, add_signal(l.name, "irq", k.irq_level(l.irq)));
  irq_kernel_ = &k;
  irq_watch_ = k.watch_irq(
      [this](unsigned irq, bool level) {
        for (const auto& [n, s] : irq_signals_)
          if (n == irq) change(s, level);
      },
      false);
}

std::size_t VcdRecorder::add_wire(std::string name, std::string scope, bool value) {
  return add_signal(std::move(name), std::move(scope), value);
}

void VcdRecorder::set_wire(std::size_t wire, bool level) {
  if (wire < sig_.size()) change(wire, level);
}

void VcdRecorder::attach(SerialWorld& serial) {
  for (unsigned n = 0; n < serial.size(); ++n) {
    SerialLine& line = serial.line(n);
    const std::string port = "uart" + std::to_string(n);
    // Lines idle high; a character already on a wire is not known here,
    // so the recorder must be attached before the board transmits.
    const std::size_t tx = add_signal(port + "_tx", "serial", true);
    const std::size_t rx = add_signal(port + "_rx", "serial", true);
    serial_.push_back(tx);
    serial_.push_back(rx);
    line.to_far.tap([this, tx](const hw::fpga::LineChar& c) { on_char(tx, c); });
    line.to_board.tap([this, rx](const hw::fpga::LineChar& c) { on_char(rx, c); });
  }
}

std::vector<std::size_t> VcdRecorder::select(const std::string& word) const {
  const std::string w = lower(word);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < info_.size(); ++i) {
    const std::string name = lower(info_[i].name);
    if (w == name || w == name.substr(0, name.find('_')) || w == info_[i].scope) out.push_back(i);
  }
  return out;
}

// ---- following the signals

void VcdRecorder::change(std::size_t s, bool v) {
  if (!file_) {
    sig_[s].value = v;
    return;
  }
  const twin::ns_t now = k_.now();
  settle(now);
  apply(s, now, v);
}

// A character committed to a serial wire. Characters whose last edge (the
// rise into the stop bits) lies before now can no longer matter: the line
// is high after them, or a later character on the list cut them off. One
// that starts where an earlier one starts replaces it (expand cuts the
// rest of a character that the new one overlaps).
void VcdRecorder::on_char(std::size_t s, const hw::fpga::LineChar& c) {
  Signal& sg = sig_[s];
  const twin::ns_t now = k_.now();
  while (!sg.chars.empty()) {
    const hw::fpga::LineChar& f = sg.chars.front();
    if (f.start + f.fmt.halves_ns(2 * f.fmt.head_bits()) >= now) break;
    sg.chars.pop_front();
  }
  while (!sg.chars.empty() && sg.chars.back().start >= c.start) sg.chars.pop_back();
  sg.chars.push_back(c);
  if (!file_) return;
  settle(now);
  expand(s, c);
}

// The edges of one character: start bit low, data bits LSB first, the
// parity bit, then high from the first stop bit on. A character that starts
// before the previous one of its wire has ended (a transmitter reset cut
// that one off) replaces what was left of it.
void VcdRecorder::expand(std::size_t s, const hw::fpga::LineChar& c) {
  Signal& sg = sig_[s];
  while (!sg.pending.empty() && sg.pending.back().t >= c.start) sg.pending.pop_back();
  auto push = [&sg](twin::ns_t t, bool v) {
    const bool last = sg.pending.empty() ? sg.value : sg.pending.back().v;
    if (v != last) sg.pending.push_back({t, v});
  };
  const hw::fpga::LineFormat& f = c.fmt;
  const std::uint8_t data = static_cast<std::uint8_t>(c.value & ((1u << f.data_bits) - 1u));
  push(c.start, false);
  for (unsigned b = 0; b < f.data_bits; ++b) push(c.start + f.halves_ns(2 * (b + 1)), (data >> b) & 1u);
  if (f.parity != hw::fpga::Parity::None)
    push(c.start + f.halves_ns(2 * (f.data_bits + 1)), hw::fpga::parity_bit(f.parity, data));
  push(c.start + f.halves_ns(2 * f.head_bits()), true);
}

// Applies the serial edges due at or before `upto` in time order (signals
// in their order at equal times).
void VcdRecorder::settle(twin::ns_t upto) {
  for (;;) {
    std::size_t best = 0;
    bool found = false;
    for (std::size_t s : serial_) {
      const auto& p = sig_[s].pending;
      if (p.empty() || p.front().t > upto) continue;
      if (!found || p.front().t < sig_[best].pending.front().t) {
        best = s;
        found = true;
      }
    }
    if (!found) return;
    const Edge e = sig_[best].pending.front();
    sig_[best].pending.pop_front();
    apply(best, e.t, e.v);
  }
}

void VcdRecorder::apply(std::size_t s, twin::ns_t t, bool v) {
  Signal& sg = sig_[s];
  if (sg.value == v) return;
  sg.value = v;
  if (!file_ || sg.id < 0) return;
  write_time(t);
  put(std::string(1, v ? '1' : '0') + id_code(sg.id) + "\n");
}

// ---- the file

std::string VcdRecorder::id_code(int n) {
  // Printable characters '!' to '~', least significant first.
  std::string s;
  do {
    s.push_back(static_cast<char>('!' + n % 94));
    n /= 94;
  } while (n > 0);
  return s;
}

void VcdRecorder::write_time(twin::ns_t t) {
  if (t <= last_time_) return;
  last_time_ = t;
  put("#" + std::to_string(t) + "\n");
}

void VcdRecorder::put(const std::string& text) {
  if (!file_) return;
  if (bytes_ + text.size() + NOTE_RESERVE > limit_) {
    end_at_limit();
    return;
  }
  buf_ += text;
  bytes_ += text.size();
  if (buf_.size() >= WRITE_BLOCK) flush_buf();
}

void VcdRecorder::flush_buf() {
  if (!file_ || buf_.empty()) return;
  if (!write_error_ && std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size()) write_error_ = true;
  buf_.clear();
  if (write_error_) {
    const std::string why = std::strerror(errno);
    (void)close();  // the notice below tells
    notices_.push_back("wave: " + path_ + ": write failed (" + why + "); recording stopped");
  }
}

void VcdRecorder::end_at_limit() {
  const std::string when = twin::format_timestamp(k_.now());
  const std::string note =
      "$comment size limit of " + std::to_string(limit_) + " bytes reached at " + when + "; recording stopped $end\n";
  buf_ += note.substr(0, NOTE_RESERVE);
  bytes_ += std::min<std::uint64_t>(note.size(), NOTE_RESERVE);
  const util::Status closed = close();
  notices_.push_back("wave: " + path_ + ": size limit of " + std::to_string(limit_) + " bytes reached at " + when +
                     "; recording stopped, " + std::to_string(bytes_) + " bytes written" +
                     (closed ? "" : " (" + closed.error().message + ")"));
}

util::Status VcdRecorder::close() {
  if (!file_) return {};
  std::FILE* f = file_;
  if (!buf_.empty() && !write_error_ && std::fwrite(buf_.data(), 1, buf_.size(), f) != buf_.size()) write_error_ = true;
  buf_.clear();
  file_ = nullptr;
  if (irq_kernel_) irq_kernel_->set_irq_watch(irq_watch_, false);
  if (std::fflush(f) != 0) write_error_ = true;
  const int saved = errno;
  if (std::fclose(f) != 0) write_error_ = true;
  for (Signal& s : sig_) s.id = -1;
  if (write_error_) return util::error(path_ + ": write failed (" + std::strerror(saved ? saved : errno) + ")");
  return {};
}

util::Status VcdRecorder::start(const std::string& path, const std::vector<std::string>& names) {
  if (file_) {
    return util::error("already recording to " + path_ + " (wave off first)");
  }
  if (sig_.empty()) {
    return util::error("no signals to record");
  }
  std::vector<bool> chosen(sig_.size(), names.empty());
  for (const std::string& w : names) {
    const auto hits = select(w);
    if (hits.empty()) {
      return util::error("unknown signal '" + w + "'");
    }
    for (std::size_t i : hits) chosen[i] = true;
  }

  // Only a waveform may be replaced.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return util::error(path + " exists and is not a regular file; not overwritten");
    }
    char head[16] = {};
    std::size_t got = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      got = std::fread(head, 1, sizeof head, f);
      std::fclose(f);
    }
    const std::string h(head, got);
    if (h.rfind("$date", 0) != 0 && h.rfind("$timescale", 0) != 0) {
      return util::error(path + " exists and is not a waveform file; not overwritten");
    }
  }

  // The serial lines' levels now and their edges to come, from the
  // characters still on them (a line is idle high before them).
  const twin::ns_t now = k_.now();
  for (std::size_t s : serial_) {
    Signal& sg = sig_[s];
    sg.pending.clear();
    sg.value = true;
    for (const hw::fpga::LineChar& c : sg.chars) expand(s, c);
  }
  settle(now);
  for (const auto& [irq, s] : irq_signals_) sig_[s].value = irq_kernel_->irq_level(irq);
  if (gpio_)
    for (const PadSignal& p : PADS)
      sig_[std::size_t(gpio_index_[unsigned(p.port)][p.pin])].value = gpio_->pad_level(p.port, p.pin);

  // Header, scopes in the order of their first signal.
  std::string head = "$timescale 1ns $end\n$version tavrel-sim board twin $end\n$comment board seed " +
                     std::to_string(k_.options().seed) + ", times in ns since power-on $end\n" +
                     "$scope module board $end\n";
  std::vector<int> ids(sig_.size(), -1);
  int next = 0;
  std::vector<std::string> scopes;
  for (std::size_t i = 0; i < sig_.size(); ++i)
    if (chosen[i] && std::find(scopes.begin(), scopes.end(), info_[i].scope) == scopes.end())
      scopes.push_back(info_[i].scope);
  for (const std::string& sc : scopes) {
    head += "$scope module " + sc + " $end\n";
    for (std::size_t i = 0; i < sig_.size(); ++i) {
      if (!chosen[i] || info_[i].scope != sc) continue;
      ids[i] = next++;
      head += "$var wire 1 " + id_code(ids[i]) + " " + info_[i].name + " $end\n";
    }
    head += "$upscope $end\n";
  }
  head += "$upscope $end\n$enddefinitions $end\n#" + std::to_string(now) + "\n$dumpvars\n";
  for (std::size_t i = 0; i < sig_.size(); ++i)
    if (ids[i] >= 0) head += std::string(1, sig_[i].value ? '1' : '0') + id_code(ids[i]) + "\n";
  head += "$end\n";
  if (head.size() + NOTE_RESERVE > limit_) {
    return util::error("size limit of " + std::to_string(limit_) + " bytes is too small for the header (" +
                       std::to_string(head.size() + NOTE_RESERVE) + " bytes)");
  }

  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    return util::error("cannot create " + path + ": " + std::strerror(errno));
  }
  file_ = f;
  path_ = path;
  buf_.clear();
  bytes_ = 0;
  write_error_ = false;
  started_ = now;
  last_time_ = now;
  ids_used_ = std::size_t(next);
  for (std::size_t i = 0; i < sig_.size(); ++i) sig_[i].id = ids[i];
  if (irq_kernel_) irq_kernel_->set_irq_watch(irq_watch_, true);
  put(head);
  return {};
}

util::Status VcdRecorder::stop() {
  if (!file_) return util::error("not recording");
  const twin::ns_t now = k_.now();
  settle(now);
  write_time(now);        // the dump covers the time up to now
  if (!file_) return {};  // the limit was reached just now; the notice tells
  return close();
}

std::uint64_t VcdRecorder::bytes_written() {
  if (file_) settle(k_.now());
  return bytes_;
}

std::vector<std::string> VcdRecorder::take_notices() {
  std::vector<std::string> n;
  n.swap(notices_);
  return n;
}

}  // namespace world
