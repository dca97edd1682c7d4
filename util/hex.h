// A number in hex for messages: "0x" and at least `digits` digits, lower
// case ("0x0c") or upper case ("0x0C"), as the message's domain writes them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace util {

enum class HexCase { Lower, Upper };

inline std::string hex(std::uint32_t v, int digits, HexCase c = HexCase::Lower) {
  char b[16];
  std::snprintf(b, sizeof b, c == HexCase::Upper ? "0x%0*X" : "0x%0*x", digits, v);
  return b;
}

}  // namespace util
