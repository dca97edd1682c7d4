// Remote-control protocols: encoders and decoders from the protocols'
// published timings.
//
// Frames (IRP-style: unit, then mark/space counts; "lsb"/"msb" is the bit
// order on the air):
//   NEC, NECext  38 kHz, unit 562.5 us. Leader 16,-8 (9000/4500 us); 32 bits
//                <1,-1|1,-3>, lsb first: address byte, second address byte,
//                command byte, second command byte; stop mark 1. Frames start
//                108 ms apart. Repeat code 16,-4,1 (9000/2250/562.5 us), also
//                108 ms after the previous start.
//                NEC: second bytes are the inverses (address and command
//                0-255). NECext: any 16-bit address; the command is the 16
//                bits as sent, low byte first (0xA25D sends 0x5D then 0xA2),
//                as Flipper Zero stores it.
//   Samsung32    38 kHz, unit 562.5 us. Leader 8,-8 (4500/4500 us); 32 bits as
//                NEC: address, address again, command, inverted command; stop
//                mark. Repeated as whole frames, 108 ms apart.
//   RC5, RC5X    36 kHz, half-bit 889 us (32 carrier periods). 14 bits, msb
//                first, bi-phase (1 = space then mark, 0 = mark then space):
//                start bit 1, field bit, toggle, 5 address bits, 6 command
//                bits. The field bit is the inverse of command bit 6: RC5 has
//                commands 0-63, RC5X (extended RC5) 0-127. 114 ms apart.
//   RC6 mode 0   36 kHz, unit 444 us (16 periods). Leader 6,-2; start bit 1;
//                mode bits 000; trailer bit (the toggle) of double width; 8
//                address bits and 8 command bits, msb first, bi-phase
//                (1 = mark then space, 0 = space then mark). 107 ms apart.
//   SIRC 12/15/20 40 kHz, unit 600 us. Leader 4,-1 (2400/600 us); bits
//                <1,-1|2,-1> lsb first: 7 command bits, then 5, 8 or 13
//                address bits (SIRC20's address: the 5-bit device, then the
//                8-bit extension above it, as Flipper Zero stores it). 45 ms
//                apart. Sony receivers want a frame at least three times.
//
// Encoders build each frame on an exact time line and round the edge times
// to the microsecond (half up), so frame lengths and periods come out as the
// protocols give them to within half a microsecond. A code starts with its
// first mark and ends with its last mark: the invisible first half of an RC5
// frame and a frame's final space are not part of it.
//
// Decoders take a code as a receiver gives it, with these tolerances:
//   - pulse-distance and pulse-width protocols (NEC, NECext, Samsung32,
//     SIRC): each duration within 30 % of its nominal length, and never
//     tighter than 180 us;
//   - bi-phase protocols (RC5, RC6): each duration within 40 % of one unit of
//     a whole number of units (RC5: +-356 us, RC6: +-178 us); RC6's leader
//     mark within 30 %;
// which admits a receiver's distortion (a 38 kHz receiver module may
// lengthen a mark by up to 6 carrier periods, 158 us, and shorten a space as
// much) with some jitter on top, and keeps the windows of different
// lengths apart. Between frames a
// space of at least the protocol's minimum gap (NEC, NECext, Samsung32:
// 10 ms; RC5: 5 ms; RC6: 2 ms; SIRC: 4 ms) is required; the period itself is
// not checked. A final space after the last frame is taken as silence. Every
// frame of a code must carry the same data (a key held down); anything else
// in the code is refused with the duration where it failed and why, never
// guessed around.
#pragma once
#include "world/ir/code.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace world::ir {

enum class Protocol { NEC, NECext, Samsung32, RC5, RC5X, RC6, SIRC, SIRC15, SIRC20 };
inline constexpr Protocol ALL_PROTOCOLS[] = {Protocol::NEC,  Protocol::NECext, Protocol::Samsung32,
                                             Protocol::RC5,  Protocol::RC5X,   Protocol::RC6,
                                             Protocol::SIRC, Protocol::SIRC15, Protocol::SIRC20};

// The names as Flipper Zero writes them: "NEC", "NECext", "Samsung32", "RC5",
// "RC5X", "RC6", "SIRC", "SIRC15", "SIRC20".
std::string_view name(Protocol p);
// Case-insensitive; also "SIRC12".
std::optional<Protocol> protocol_from_name(std::string_view s);
// "NEC, NECext, ..., SIRC20", for messages.
std::string protocol_names();

struct FieldLimits {
  std::uint32_t max_address;
  std::uint32_t max_command;
};
FieldLimits limits(Protocol p);
std::uint32_t carrier_hz(Protocol p);

// Frames of a code made of more than one.
inline constexpr unsigned MAX_REPEATS = 1000;

struct Message {
  Protocol protocol = Protocol::NEC;
  std::uint32_t address = 0;
  std::uint32_t command = 0;
  bool toggle = false;        // RC5, RC5X, RC6
  unsigned repeats = 0;       // what follows the first frame: repeat codes, or whole frames
  bool full_repeats = false;  // NEC, NECext: repeat whole frames instead of repeat codes
                              // (Samsung32, RC5, RC6 and SIRC always repeat whole frames)
  bool operator==(const Message&) const = default;
};

// The repeats a key press sends when none are asked for: a Sony remote sends
// each SIRC frame at least three times (receivers act on a frame seen
// twice), the others one frame.
unsigned default_repeats(Protocol p);

// "NEC address 0x04 command 0x08 repeats 2"
std::string to_string(const Message& m);

// Fails when a field is beyond its protocol's limits or the code would
// exceed MAX_DURATIONS.
Result<Code> encode(const Message& m);

// Decodes a code of any of the protocols above. When none matches, the
// error says why, for the protocol whose decoding got furthest.
Result<Message> decode(const Code& code);
// Decodes as one protocol. NECext takes NEC frames too (their address as 16
// bits, command as sent), and RC5X takes RC5 frames; SIRC, SIRC15 and SIRC20
// each take only their own length.
Result<Message> decode(const Code& code, Protocol p);

}  // namespace world::ir
