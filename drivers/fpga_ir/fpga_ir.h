// What user space passes to the infra-red node /dev/FPGA_Tavrel11: the IR
// code byte stream. Plain integer types only, so that the programs, the
// world's tools and the tests share it with the module.
//
// A code is N durations (0 <= N <= 1000) in timer counts at 33,000,000 a
// second, alternately carrier bursts and pauses, beginning with a burst.
// Each duration is 3 bytes, big-endian (bits 16-23, 8-15, 0-7); no header,
// terminator or checksum. A read learns at most 999 durations; a write takes
// at most 1000.
#pragma once
#include <cstdint>

#define IRDA_CODE_MAX 1000  // durations a write can send

namespace fpga_ir {

constexpr const char* IRDA_NODE = "/dev/FPGA_Tavrel11";
constexpr unsigned IRDA_COUNTS_PER_SECOND = 33'000'000;
constexpr unsigned IRDA_DURATION_MAX = 0xFFFFFF;  // 24 bits
constexpr unsigned IRDA_LEARN_MAX = IRDA_CODE_MAX - 1;
// ioctl: the command is the output port itself, 1 to 8; the argument is not read.
constexpr unsigned IRDA_PORT_FIRST = 1, IRDA_PORT_LAST = 8;

}  // namespace fpga_ir
