#include <twin/time.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace twin {

std::optional<ns_t> parse_duration(const std::string& text) {
  if (text.empty() || text.size() > 40) return std::nullopt;
  std::size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  if (i == 0) return std::nullopt;
  const std::string num = text.substr(0, i);
  if (num.find('.') != num.rfind('.') || num == ".") return std::nullopt;
  const std::string unit = text.substr(i);
  double scale;
  if (unit.empty() || unit == "ms") scale = 1e6;
  else if (unit == "s") scale = 1e9;
  else if (unit == "us") scale = 1e3;
  else if (unit == "ns") scale = 1;
  else if (unit == "t" || unit == "tick" || unit == "ticks") scale = double(TICK_NS);
  else if (unit == "m" || unit == "min") scale = 60e9;
  else return std::nullopt;
  const double v = std::strtod(num.c_str(), nullptr) * scale;
  if (!std::isfinite(v) || v < 0 || v > 9.0e18) return std::nullopt;
  return static_cast<ns_t>(std::llround(v));
}

std::string format_timestamp(ns_t t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "[%5lld.%06lld]", static_cast<long long>(t / NS_PER_S),
                static_cast<long long>((t % NS_PER_S) / NS_PER_US));
  return buf;
}

std::int64_t wall_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace twin
