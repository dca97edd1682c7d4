// CRC-32 of <linux/crc32.h>, polynomial 0x04C11DB7: the Ethernet FCS, the
// DM9000's multicast hash and the drivers' own uses. ISA-L (package
// libisal-dev) folds the long inputs; tables do the short ones and the
// big-endian form.
#include <linux/crc32.h>

#include <isa-l/crc.h>

#include <cstring>

namespace {
// le[0] is the byte table; le[k] advances a byte through k more zero
// bytes, so eight bytes go at once (slicing by 8).
struct CrcTables {
  u32 le[8][256];
  u32 be[256];
  CrcTables() {
    for (u32 i = 0; i < 256; ++i) {
      u32 c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (c & 1 ? 0xEDB88320u : 0);
      le[0][i] = c;
      u32 b = i << 24;
      for (int k = 0; k < 8; ++k) b = (b << 1) ^ (b & 0x80000000u ? 0x04C11DB7u : 0);
      be[i] = b;
    }
    for (int k = 1; k < 8; ++k)
      for (u32 i = 0; i < 256; ++i) le[k][i] = (le[k - 1][i] >> 8) ^ le[0][le[k - 1][i] & 0xFF];
  }
};
const CrcTables& crc_tables() {
  static const CrcTables t;
  return t;
}
}  // namespace

// From 32 bytes on, ISA-L's carry-less-multiply folding is the fastest; it
// keeps zlib's convention (the caller's value and the result complemented),
// the kernel's form is the raw register. Shorter inputs (the multicast hash
// of six bytes) go faster through the tables.
constexpr size_t CRC_FOLD_MIN = 32;

u32 crc32_le(u32 crc, unsigned char const* p, size_t len) {
  if (len >= CRC_FOLD_MIN) return ~crc32_gzip_refl(~crc, p, len);
  const auto& t = crc_tables().le;
  for (; len >= 8; len -= 8, p += 8) {
    u32 lo, hi;
    std::memcpy(&lo, p, 4);  // little-endian host
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
          t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  while (len--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

u32 crc32_be(u32 crc, unsigned char const* p, size_t len) {
  const u32* t = crc_tables().be;
  while (len--) crc = (crc << 8) ^ t[((crc >> 24) ^ *p++) & 0xFF];
  return crc;
}

u32 bitrev32(u32 x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
  return (x >> 16) | (x << 16);
}
