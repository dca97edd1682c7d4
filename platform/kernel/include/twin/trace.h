// The register-access trace: every MMIO access while tracing is on, with the
// virtual time, the CPU context, the register name and the value.
#pragma once
#include <twin/time.h>
#include <cstdint>
#include <string>
#include <vector>

namespace twin {
struct TraceEntry {
  ns_t t;
  std::string context;  // "console", "irq", "softirq", "idle", task name
  std::string reg;      // register name, or the physical address in hex
  std::uint32_t phys;
  std::uint32_t value;
  unsigned width;
  bool write;
  std::string selected;  // the register a data port reached (MmioDevice::selected_name), or empty
};

class Trace {
 public:
  void set_enabled(bool on);
  bool enabled() const { return on_; }
  void record(TraceEntry e);
  const std::vector<TraceEntry>& entries() const { return entries_; }
  void clear() { entries_.clear(); }
  // Entries whose register name or physical address matches `filter`
  // (empty filter: all). Accepts "GPNDAT", "0x7f008834".
  std::vector<TraceEntry> select(const std::string& filter) const;
  // Values written to the named register, in order.
  std::vector<std::uint32_t> writes(const std::string& reg) const;
  static std::string format(const TraceEntry& e);
  std::size_t limit = 1'000'000;  // entries kept; older ones are dropped
  std::uint64_t dropped = 0;

 private:
  bool on_ = false;
  std::vector<TraceEntry> entries_;
};
}  // namespace twin
