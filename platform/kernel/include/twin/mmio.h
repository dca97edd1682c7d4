// A register block as the bus and the io accessors see it. Kept apart from
// twin/bus.h so that <linux/io.h> can call a block without the bus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace twin {
// The accesses a register block accepts, declared by the model as QEMU's
// MemoryRegionOps.valid declares them; the bus checks every access against
// it before the model sees it. One line in a model:
//
//   twin::AccessSizes access_sizes() const override { return {twin::ACCESS_32, twin::NAMED_REGS}; }
//
// An access the block does not accept is reported through
// Kernel::model_warning() with the window's name and is not made: a read
// gives 0, a write is dropped. Refused are: a width not in `widths`, an
// access not aligned to its width, and, for a block that declares
// NAMED_REGS, an offset whose aligned register has no name (reg_name() is
// then the block's register map).
enum AccessWidth : unsigned { ACCESS_8 = 1u << 1, ACCESS_16 = 1u << 2, ACCESS_32 = 1u << 4 };
enum AccessOffsets : bool { ANY_OFFSET = false, NAMED_REGS = true };
struct AccessSizes {
  unsigned widths = ACCESS_8 | ACCESS_16 | ACCESS_32;  // bit (1 << bytes) per accepted width
  AccessOffsets offsets = ANY_OFFSET;
  bool accepts(unsigned width) const { return width < 32 && (widths & (1u << width)); }
};

// A register block. Offsets are relative to the block's base; width is 1, 2
// or 4 bytes, one the block declared in access_sizes() and aligned to it.
// Models report other accesses they do not implement (a register field, a
// mode) through Kernel::model_warning(), never silently.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual std::uint32_t mmio_read(std::uint32_t offset, unsigned width) = 0;
  virtual void mmio_write(std::uint32_t offset, std::uint32_t value, unsigned width) = 0;
  // Register name at `offset` for the trace ("GPNDAT", "UART3"); empty when
  // the offset names no register.
  virtual std::string reg_name(std::uint32_t offset) const = 0;
  // The accesses the block accepts (default: any width, any offset).
  virtual AccessSizes access_sizes() const { return {}; }
  // `count` accesses of `width` at one offset (a FIFO port), with nothing
  // in between: the values read are stored at `dst`, width bytes each, low
  // byte first; the values written come from `src` the same way. A model
  // may do them faster than one mmio_read/mmio_write each, with the same
  // effect. The offset and width are accepted ones.
  // Whether repeated accesses at `offset`, as the block stands now, leave
  // its interrupt outputs alone (then a block of them may run with
  // interrupts enabled: nothing could be taken in between). Default: not
  // known, and blocks run only with interrupts off.
  virtual bool repeat_is_quiet(std::uint32_t offset) const { return false; }
  virtual void mmio_read_repeat(std::uint32_t offset, unsigned width, void* dst, std::size_t count) {
    auto* d = static_cast<unsigned char*>(dst);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t v = mmio_read(offset, width);
      for (unsigned b = 0; b < width; ++b) d[i * width + b] = static_cast<unsigned char>(v >> (8 * b));
    }
  }
  virtual void mmio_write_repeat(std::uint32_t offset, unsigned width, const void* src, std::size_t count) {
    const auto* d = static_cast<const unsigned char*>(src);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t v = 0;
      for (unsigned b = 0; b < width; ++b) v |= std::uint32_t(d[i * width + b]) << (8 * b);
      mmio_write(offset, v, width);
    }
  }
};

}  // namespace twin
