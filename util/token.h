// A secret for a local peer to present (the bridge's programs, the front
// panel's browsers): `bytes` random bytes from the kernel as lower-case
// hex; empty when the kernel gives none.
#pragma once
#include <sys/random.h>

#include <cstddef>
#include <string>
#include <vector>

namespace util {

inline std::string random_hex_token(std::size_t bytes = 16) {
  std::vector<unsigned char> b(bytes);
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static const char* const digits = "0123456789abcdef";
  std::string s;
  for (unsigned char x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

}  // namespace util
