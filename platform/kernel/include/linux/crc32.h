// CRC-32 of <linux/crc32.h>: the Ethernet polynomial, little-endian
// (bit-reflected) and big-endian forms. The caller gives the starting value
// and complements the result if it wants the FCS.
#pragma once
#include <linux/types.h>

u32 crc32_le(u32 crc, unsigned char const* p, size_t len);
u32 crc32_be(u32 crc, unsigned char const* p, size_t len);
u32 bitrev32(u32 x);

#define ether_crc_le(length, data) crc32_le(~0u, (data), (length))
#define ether_crc(length, data) bitrev32(crc32_le(~0u, (data), (length)))
