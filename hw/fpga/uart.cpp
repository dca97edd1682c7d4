// FPGA serial port (see uart.h).
#include "uart.h"

#include <cstdio>

namespace hw::fpga {

Uart::Uart(twin::Kernel& k, unsigned index, UartConfig cfg)
    : k_(k),
      index_(index),
      cfg_(cfg),
      name_("UART" + std::to_string(index)),
      rx_fifo_(cfg.rx_fifo_depth, twin::Ring<std::uint16_t>::WhenFull::DropOldest),
      tx_(k.events(), cfg.tx_fifo_depth),
      rx_(
          k.events(), [this](const RxChar& c) { rx_deliver(c); },
          k.options().chaos ? std::function<twin::ns_t(twin::ns_t)>([&k](twin::ns_t m) { return k.chaos_jitter(m); })
                            : std::function<twin::ns_t(twin::ns_t)>()) {
  cfg_.rx_fifo_depth = rx_fifo_.capacity();
  tx_.set_format_source([this] { return line_format(); });
  tx_.set_output([this](const LineChar& c) { tx_out(c); });
  reset();
}

Uart::~Uart() = default;

void Uart::warn(const std::string& what) { k_.model_warning(name_ + ": " + what); }

// ---- line ----

std::optional<LineFormat> Uart::compute_format() const {
  std::uint32_t div = divisor();
  if (div == 0) return std::nullopt;
  unsigned bits = 5u + (r_.lcr & LCR_WLS);
  Parity p = Parity::None;
  if (r_.lcr & LCR_PEN) {
    if (r_.lcr & LCR_SP) p = (r_.lcr & LCR_EPS) ? Parity::Space : Parity::Mark;
    else p = (r_.lcr & LCR_EPS) ? Parity::Even : Parity::Odd;
  }
  unsigned stop_halves = !(r_.lcr & LCR_STB) ? 2u : bits == 5 ? 3u : 4u;
  return LineFormat::from_divisor(CLOCK_HZ, div, bits, p, stop_halves);
}

void Uart::line_changed() {
  fmt_ = compute_format();
  rx_.set_format(fmt_);
  tx_.kick();
}

void Uart::line_char(const LineChar& c) {
  if (r_.mcr & MCR_LOOP) return;  // receiver input disconnected from the pin
  rx_.line_char(c);
}

void Uart::tx_out(const LineChar& c) {
  ++stats_.tx_bytes;
  if (r_.mcr & MCR_LOOP) rx_.line_char(c);
  else if (tx_sink_) tx_sink_->line_char(c);
}

// ---- receive FIFO and interrupt ----

void Uart::rx_deliver(const RxChar& c) {
  ++stats_.rx_bytes;
  std::uint16_t err = 0;
  if (c.framing_error) {
    ++stats_.framing_errors;
    err |= LSR_FE;
  }
  if (c.parity_error) {
    ++stats_.parity_errors;
    err |= LSR_PE;
  }
  if (c.break_) {
    ++stats_.breaks;
    err |= LSR_BI;
  }
  if (rx_fifo_.full()) {
    ++stats_.rx_fifo_overruns;  // the new character is lost, not the oldest
    oe_ = true;
  } else {
    rx_fifo_.push_back(static_cast<std::uint16_t>(c.value | err << 8));
    if (err) ++rx_errored_;
  }
  update_irq();
}

void Uart::rx_fifo_clear() {
  rx_fifo_.clear();
  rx_errored_ = 0;
}

void Uart::update_irq() {
  const bool out = (r_.ier & IER_ERBFI) && !rx_fifo_.empty();
  if (irq_.set(out) && out) ++stats_.irq_raises;
}

// ---- registers ----

std::uint8_t Uart::lsr_tx_bits() const {
  std::uint8_t v = 0;
  if (tx_.queued() == 0) v |= LSR_THRE;
  if (tx_.queued() == 0 && !tx_.shifting()) v |= LSR_TEMT;
  return v;
}

// The bus passes only 16-bit accesses at offset 0 (access_sizes()).
std::uint32_t Uart::mmio_read(std::uint32_t offset, unsigned width) {
  if (rx_fifo_.empty()) return 0;
  const std::uint16_t e = rx_fifo_.pop_front();
  std::uint8_t err = static_cast<std::uint8_t>(e >> 8);
  if (err) --rx_errored_;
  std::uint8_t lsr = static_cast<std::uint8_t>(LSR_DR | err | lsr_tx_bits());
  if (oe_) lsr |= LSR_OE;
  oe_ = false;
  if (rx_errored_) lsr |= LSR_RXFE;
  update_irq();
  return static_cast<std::uint32_t>(lsr) << 8 | (e & 0xFF);
}

void Uart::mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  write_reg(static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value));
}

void Uart::write_reg(std::uint8_t sel, std::uint8_t v) {
  char buf[96];
  bool dlab = r_.lcr & LCR_DLAB;
  switch (sel) {
    case THR:  // == DLL
      if (dlab) {
        r_.dll = v;
        line_changed();
      } else {
        if (!fmt_) ++stats_.tx_line_stopped;
        if (!tx_.push(v)) ++stats_.tx_fifo_overruns;
      }
      return;
    case IER:  // == DLM
      if (dlab) {
        r_.dlm = v;
        line_changed();
        return;
      }
      if (v & (IER_ETBEI | IER_ELSI | IER_EDSSI)) {
        std::snprintf(buf, sizeof buf, "IER bits 0x%02x (transmit, line-status, modem interrupts) not modelled",
                      v & 0x0E);
        warn(buf);
      }
      r_.ier = v & 0x0F;
      update_irq();
      return;
    case FCR:
      if (!(v & FCR_FIFOEN)) warn("FCR FIFO enable 0 not modelled (FIFOs stay enabled)");
      if (v & FCR_RCVR_RESET) rx_fifo_clear();
      if (v & FCR_XMIT_RESET) tx_.clear_queue();
      r_.fcr = v & (FCR_FIFOEN | FCR_DMA | FCR_TRIG);  // the reset bits clear themselves
      update_irq();
      return;
    case LCR:
      if (v & LCR_BC) warn("LCR break control not modelled");
      r_.lcr = v;
      line_changed();
      return;
    case MCR: r_.mcr = v & 0x1F; return;
    case SCR: r_.scr = v; return;
    default:
      std::snprintf(buf, sizeof buf, "write 0x%02x to register select %u not implemented (dropped)", v, sel);
      warn(buf);
      return;
  }
}

std::string Uart::reg_name(std::uint32_t offset) const { return offset == 0 ? name_ : std::string(); }

UartStats Uart::stats() const {
  UartStats s = stats_;
  s.rx_line_stopped = rx_.ignored() - ignored_base_;
  return s;
}

void Uart::clear_stats() {
  stats_ = {};
  ignored_base_ = rx_.ignored();
}

// Power-on reset: 16550 master-reset values; divisor 0 (see uart.h).
void Uart::reset() {
  r_ = Regs{};
  fmt_.reset();
  rx_fifo_clear();
  oe_ = false;
  tx_.reset();
  rx_.reset();
  clear_stats();
  update_irq();
}

// ---- UartIrqLine ----

void UartIrqLine::attach(Uart& u) {
  unsigned n = u.index();
  u.irq().connect([this, n](bool level) { set_input(n, level); });
  set_input(n, u.irq_output());
}

void UartIrqLine::set_input(unsigned n, bool level) {
  const std::uint32_t bit = 1u << (n & 31);
  inputs_ = level ? inputs_ | bit : inputs_ & ~bit;
  if (out_.set(inputs_ != 0) && inputs_ != 0) ++rises_;
}

}  // namespace hw::fpga
