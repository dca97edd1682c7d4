#include <twin/trace.h>
#include <twin/bus.h>

#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace twin {

void Trace::set_enabled(bool on) {
  if (on && !on_) {
    entries_.clear();
    dropped = 0;
  }
  if (on != on_) decode_changed();  // a traced access takes the slow path
  on_ = on;
}

void Trace::record(TraceEntry e) {
  if (!on_) return;
  if (entries_.size() >= limit) {
    // Keep the newest entries: drop the oldest half at once.
    const std::size_t drop = entries_.size() / 2 + 1;
    entries_.erase(entries_.begin(), entries_.begin() + drop);
    dropped += drop;
  }
  entries_.push_back(std::move(e));
}

std::vector<TraceEntry> Trace::select(const std::string& filter) const {
  if (filter.empty()) return entries_;
  char* end = nullptr;
  const unsigned long addr = std::strtoul(filter.c_str(), &end, 0);
  const bool is_addr = end && *end == '\0' && filter.size() > 2 && filter[0] == '0';
  std::vector<TraceEntry> out;
  for (const auto& e : entries_) {
    if (is_addr ? e.phys == addr
                : strcasecmp(e.reg.c_str(), filter.c_str()) == 0 || strcasecmp(e.selected.c_str(), filter.c_str()) == 0)
      out.push_back(e);
  }
  return out;
}

std::vector<std::uint32_t> Trace::writes(const std::string& reg) const {
  std::vector<std::uint32_t> out;
  for (const auto& e : entries_)
    if (e.write && strcasecmp(e.reg.c_str(), reg.c_str()) == 0) out.push_back(e.value);
  return out;
}

std::string Trace::format(const TraceEntry& e) {
  char buf[160];
  const char* w = e.width == 1 ? "b" : e.width == 2 ? "w" : "l";
  const std::string reg = e.selected.empty() ? e.reg : e.reg + " " + e.selected;
  std::snprintf(buf, sizeof buf, "%s %-8s %-5s%s %-12s 0x%0*x", format_timestamp(e.t).c_str(), e.context.c_str(),
                e.write ? "write" : "read", w, reg.c_str(), int(e.width * 2), e.value);
  return buf;
}

}  // namespace twin
