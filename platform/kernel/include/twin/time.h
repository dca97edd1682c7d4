// Virtual time: integer nanoseconds since the board was powered.
#pragma once
#include <cstdint>
#include <string>
#include <optional>

namespace twin {
using ns_t = std::int64_t;
constexpr ns_t NS_PER_US = 1000;
constexpr ns_t NS_PER_MS = 1000 * NS_PER_US;
constexpr ns_t NS_PER_S = 1000 * NS_PER_MS;
constexpr ns_t TICK_NS = 5 * NS_PER_MS;  // HZ = 200
constexpr ns_t us(std::int64_t v) { return v * NS_PER_US; }
constexpr ns_t ms(std::int64_t v) { return v * NS_PER_MS; }
constexpr ns_t sec(std::int64_t v) { return v * NS_PER_S; }
constexpr ns_t ticks(std::int64_t v) { return v * TICK_NS; }

// "20ms", "7.3s", "150us", "42ns", "3ticks"/"3t"; a bare number is ms.
std::optional<ns_t> parse_duration(const std::string& text);
// "[    7.220000]"-style seconds with microseconds.
std::string format_timestamp(ns_t t);

// The host's monotonic clock in nanoseconds: what the real-time mode holds
// virtual time to and what the device bridge measures its grace periods
// with. Nothing else in the twin reads the wall clock.
std::int64_t wall_now_ns();
}  // namespace twin
