// FPGA serial port: one 16550-style UART behind one 16-bit port register.
//
// Register window: the port register is the first half-word of the port's
// window on SROM bank 4 (the board chooses the address; 16-bit accesses at
// offset 0 only). There is no address line for the 16550 register select;
// it travels in the data:
//  - A 16-bit write is a command word: bits 15-8 select the 16550 register,
//    bits 7-0 are the value. Select 0 THR (DLL while LCR.DLAB), 1 IER (DLM
//    while LCR.DLAB), 2 FCR, 3 LCR, 4 MCR, 7 SCR.
//  - A 16-bit read takes the oldest byte from the receive FIFO and returns
//    (LSR << 8) | byte, where LSR is the line status as it stands with that
//    byte at the head of the FIFO: DR (bit 0) is always set, so the upper
//    byte is never 0; PE/FE/BI (bits 2-4) are the errors of this byte; OE
//    (bit 1) is set once after a receive FIFO overrun (the read clears it);
//    THRE/TEMT (bits 5, 6) show the transmitter; RXFE (bit 7) an errored
//    byte still in the FIFO. With the FIFO empty a read returns 0x0000.
//
// Line: rate = 460800 / divisor bit/s (the 16550's clock / 16 with a
// 7.3728 MHz clock). Divisor 0, the value after reset, stops the line: the
// receiver ignores the wire and the transmitter holds its FIFO. Frame from
// LCR: 5-8 data bits (WLS), one stop bit or, with STB, 1.5 (5 data bits) or
// 2; parity from PEN/EPS and stick parity (SP: mark with EPS 0, space with
// EPS 1). DLL/DLM/LCR changes apply to the next character; a character being
// received is abandoned (see serial_line.h).
//
// FIFOs: the transmit FIFO (16 bytes by default) feeds a shift register, so
// an idle transmitter takes 17 bytes in a burst; each character takes its
// full frame time on the wire; a byte written to a full FIFO is lost and
// counted. The receive FIFO is FPGA block RAM, 4096 bytes by default
// (configurable): bytes wait there while no driver drains the port; a
// character completed while it is full is lost and counted (OE), the bytes
// already waiting stay. At 115200 baud 8N1 (11520 bytes/s) a full 4096-byte
// FIFO lasts 0.36 s, so a port the driver does not drain for 9 s loses
// 9 * 11520 - 4096 = 99584 bytes. FCR bit 1 clears the receive FIFO, bit 2
// the transmit FIFO (not the shift register).
//
// Interrupt output (one wire per port; UartIrqLine ORs the eight onto GPL10,
// the board's EINT18 pad, a high-level line): high while IER bit 0 (ERBFI)
// is set and the receive FIFO holds a byte (the 16550's received-data
// condition, at a trigger level of one byte whatever FCR says). A handler
// that takes fewer bytes than wait leaves the request up, so the interrupt
// comes again at once for the rest. The request falls with the read that
// empties the FIFO, with ERBFI cleared, or with FCR clearing the FIFO.
//  - A port whose receive interrupt is off raises nothing however many
//    bytes wait. The serial driver turns ERBFI off while a port is closed:
//    a closed port's bytes wait without holding the shared line (which
//    would call the handlers for ever, since none of them drains a closed
//    port), and raise it the moment the port is opened again.
//  - An open port's FIFO fills only while EINT18 itself is held off (masked,
//    or disabled during an IR learn or send). Characters completed while it
//    is full are lost and counted (rx_fifo_overruns, OE on the next read);
//    the request stays up all the while, so when the line comes back the
//    handlers run again and again, 64 bytes a run, until the FIFO is empty.
//    The FIFO never stays full: what the driver's ring cannot take, the
//    driver drops after draining it, so the request always falls.
//
// Reset values (power-on): IER 0, FCR 0, LCR 0, MCR 0, SCR 0, as the 16550
// master reset gives them; the divisor latch, undefined after a 16550
// reset, is 0 here (line stopped) until software sets it. FIFOs empty.
//
// Not modelled (reported through Kernel::model_warning()): disabling the
// FIFOs (FCR bit 0 = 0; the FIFOs stay on), the FIFO trigger level and DMA
// mode bits (stored, no effect), transmitter-empty, line-status and modem
// interrupts (IER bits 1-3), the break control bit (LCR bit 6), writes to
// LSR/MSR, accesses other than 16 bits at offset 0. MCR bit 4 (loopback)
// connects the transmitter to the receiver and disconnects both from the
// wire; the other MCR bits are stored only (no modem lines).
#pragma once
#include "serial_line.h"

#include <twin/bus.h>
#include <twin/irq_output.h>
#include <twin/kernel.h>
#include <twin/ring.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hw::fpga {

struct UartConfig {
  std::size_t tx_fifo_depth = 16;
  std::size_t rx_fifo_depth = 4096;
};

struct UartStats {
  std::uint64_t rx_bytes = 0;          // characters completed by the receiver
  std::uint64_t tx_bytes = 0;          // characters put on the wire
  std::uint64_t rx_fifo_overruns = 0;  // received while the RX FIFO was full (lost)
  std::uint64_t tx_fifo_overruns = 0;  // written while the TX FIFO was full (lost)
  std::uint64_t framing_errors = 0;
  std::uint64_t parity_errors = 0;
  std::uint64_t breaks = 0;
  std::uint64_t rx_line_stopped = 0;  // characters on the wire while the divisor was 0
  std::uint64_t tx_line_stopped = 0;  // written while the divisor was 0 (held; lost once the FIFO is full)
  std::uint64_t irq_raises = 0;       // rising edges of the interrupt output
};

class Uart : public twin::MmioDevice, public LineSink {
 public:
  static constexpr std::uint32_t CLOCK_HZ = 460800;  // rate at divisor 1
  static constexpr std::uint32_t WINDOW_SIZE = 2;

  // 16550 register selects (upper byte of a command word).
  enum Select : std::uint8_t {
    THR = 0,
    DLL = 0,
    IER = 1,
    DLM = 1,
    FCR = 2,
    LCR = 3,
    MCR = 4,
    LSR = 5,
    MSR = 6,
    SCR = 7
  };
  // Field masks, as the 16550 datasheet names them.
  static constexpr std::uint8_t LCR_WLS = 0x03, LCR_STB = 0x04, LCR_PEN = 0x08, LCR_EPS = 0x10, LCR_SP = 0x20,
                                LCR_BC = 0x40, LCR_DLAB = 0x80;
  static constexpr std::uint8_t FCR_FIFOEN = 0x01, FCR_RCVR_RESET = 0x02, FCR_XMIT_RESET = 0x04, FCR_DMA = 0x08,
                                FCR_TRIG = 0xC0;
  static constexpr std::uint8_t IER_ERBFI = 0x01, IER_ETBEI = 0x02, IER_ELSI = 0x04, IER_EDSSI = 0x08;
  static constexpr std::uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT1 = 0x04, MCR_OUT2 = 0x08, MCR_LOOP = 0x10;
  static constexpr std::uint8_t LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10,
                                LSR_THRE = 0x20, LSR_TEMT = 0x40, LSR_RXFE = 0x80;

  struct Regs {
    std::uint8_t dll, dlm, ier, fcr, lcr, mcr, scr;
  };

  Uart(twin::Kernel& k, unsigned index, UartConfig cfg = {});
  ~Uart() override;
  Uart(const Uart&) = delete;

  unsigned index() const { return index_; }
  const UartConfig& config() const { return cfg_; }

  // ---- wiring ----
  // The wire this port transmits on (nullptr: nothing listens).
  void set_tx_sink(LineSink* sink) { tx_sink_ = sink; }
  LineSink* tx_sink() const { return tx_sink_; }
  // The port's interrupt output: connect its destination, told every
  // change of level.
  twin::IrqOutput& irq() { return irq_; }
  bool irq_output() const { return irq_.level(); }
  // A character arriving on the port's receive wire.
  void line_char(const LineChar& c) override;

  // ---- state, without side effects ----
  // The frame the port sends and expects now; nullopt while the divisor is 0.
  const std::optional<LineFormat>& line_format() const { return fmt_; }
  std::uint16_t divisor() const { return static_cast<std::uint16_t>(r_.dlm << 8 | r_.dll); }
  const Regs& regs() const { return r_; }
  UartStats stats() const;
  void clear_stats();
  std::size_t rx_fifo_level() const { return rx_fifo_.size(); }
  std::size_t tx_fifo_level() const { return tx_.queued(); }
  bool tx_busy() const { return tx_.shifting(); }
  void reset();

  // ---- MmioDevice ----
  std::uint32_t mmio_read(std::uint32_t offset, unsigned width) override;
  void mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) override;
  std::string reg_name(std::uint32_t offset) const override;
  twin::AccessSizes access_sizes() const override { return {twin::ACCESS_16, twin::NAMED_REGS}; }

 private:
  void write_reg(std::uint8_t sel, std::uint8_t v);
  std::uint8_t lsr_tx_bits() const;
  void line_changed();  // divisor or LCR written
  std::optional<LineFormat> compute_format() const;
  void rx_deliver(const RxChar& c);
  void tx_out(const LineChar& c);
  void rx_fifo_clear();
  void update_irq();  // the one place that computes the interrupt output
  void warn(const std::string& what);

  twin::Kernel& k_;
  unsigned index_;
  UartConfig cfg_;
  std::string name_;
  Regs r_{};
  std::optional<LineFormat> fmt_;  // derived from DLL/DLM/LCR
  // Hidden state: the FIFOs, the latched overrun flag.
  twin::Ring<std::uint16_t> rx_fifo_;  // byte | error bits (LSR positions) << 8
  std::size_t rx_errored_ = 0;
  bool oe_ = false;
  twin::IrqOutput irq_;
  Transmitter tx_;
  Receiver rx_;
  LineSink* tx_sink_ = nullptr;
  UartStats stats_;
  std::uint64_t ignored_base_ = 0;
};

// The board's one interrupt pin for all ports: the OR of their outputs.
class UartIrqLine {
 public:
  // The pin: connect its destination, told every change of level.
  twin::IrqOutput& out() { return out_; }
  // Connects port u's output to input u.index() (0..31).
  void attach(Uart& u);
  void set_input(unsigned n, bool level);
  bool level() const { return out_.level(); }
  std::uint32_t inputs() const { return inputs_; }
  std::uint64_t rising_edges() const { return rises_; }

 private:
  twin::IrqOutput out_;
  std::uint32_t inputs_ = 0;
  std::uint64_t rises_ = 0;
};

}  // namespace hw::fpga
