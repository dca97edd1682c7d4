// Byte order of the board's ARM core (little-endian): the conversions of
// <asm/byteorder.h> that drivers use for device data.
#pragma once
#include <linux/types.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the board and the twin's host are little-endian");
constexpr u16 le16_to_cpu(u16 v) { return v; }
constexpr u16 cpu_to_le16(u16 v) { return v; }
constexpr u32 le32_to_cpu(u32 v) { return v; }
constexpr u32 cpu_to_le32(u32 v) { return v; }
