// Protocol encoders against the protocols' published timings, and decoders
// on codes as a real receiver gives them.
#include "world/ir/protocol.h"

#include "world/ir/test_messages.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace {
using namespace world::ir;

using world::ir::testing::enc;
using world::ir::testing::msg;

std::uint64_t sum(const Code& c, std::size_t from, std::size_t to) {
  return std::accumulate(c.us.begin() + static_cast<long>(from), c.us.begin() + static_cast<long>(to),
                         std::uint64_t{0});
}

// Pulse-distance bits of a frame as 0/1 by their spaces (562 or 1687 us).
std::vector<int> nec_bits(const Code& c, std::size_t first_mark) {
  std::vector<int> bits;
  for (std::size_t k = 0; k < 32; ++k) bits.push_back(c.us[first_mark + 2 * k + 1] > 1000 ? 1 : 0);
  return bits;
}

std::vector<int> lsb_bits(std::initializer_list<unsigned> bytes) {
  std::vector<int> v;
  for (unsigned b : bytes)
    for (int k = 0; k < 8; ++k) v.push_back((b >> k) & 1);
  return v;
}

// ------------------------------------------------------ published timings

TEST(IrNec, FrameAndRepeatCodeHaveThePublishedLengths) {
  const Code c = enc(msg(Protocol::NEC, 0x04, 0x08, 2));
  EXPECT_EQ(c.carrier_hz, 38'000u);
  ASSERT_EQ(c.us.size(), 67u + 4 + 4);  // frame, then (gap, 9000, 2250, 562.5) twice
  EXPECT_EQ(c.us[0], 9000u);
  EXPECT_EQ(c.us[1], 4500u);
  // 16 zeros and 16 ones: 13.5 ms leader + 16 x 1.125 + 16 x 2.25 ms = 67.5 ms
  // to the stop mark, which ends 562.5 us later.
  EXPECT_EQ(sum(c, 0, 66), 67'500u);
  EXPECT_EQ(sum(c, 0, 67), 68'063u);
  EXPECT_EQ(nec_bits(c, 2), lsb_bits({0x04, 0xFB, 0x08, 0xF7}));
  for (std::size_t k = 2; k < 67; k += 2) EXPECT_NEAR(c.us[k], 562.5, 0.5) << k;
  // Repeat codes every 108 ms from the frame's start.
  EXPECT_EQ(sum(c, 0, 68), 108'000u);
  EXPECT_EQ(c.us[68], 9000u);
  EXPECT_EQ(c.us[69], 2250u);
  EXPECT_NEAR(c.us[70], 562.5, 0.5);
  EXPECT_EQ(sum(c, 0, 72), 216'000u);
}

TEST(IrNec, ExtendedAddressAndSixteenBitCommandGoOutAsGiven) {
  const Code c = enc(msg(Protocol::NECext, 0x87EE, 0xA25D));
  EXPECT_EQ(nec_bits(c, 2), lsb_bits({0xEE, 0x87, 0x5D, 0xA2}));
  const Code whole = enc([] {
    Message m = msg(Protocol::NEC, 0x04, 0x08, 1);
    m.full_repeats = true;
    return m;
  }());
  ASSERT_EQ(whole.us.size(), 67u * 2 + 1);
  EXPECT_EQ(sum(whole, 0, 68), 108'000u);
  EXPECT_EQ(nec_bits(whole, 70), lsb_bits({0x04, 0xFB, 0x08, 0xF7}));
}

TEST(IrSamsung32, LeaderAndByteLayout) {
  const Code c = enc(msg(Protocol::Samsung32, 0x07, 0x02, 1));
  EXPECT_EQ(c.us[0], 4500u);
  EXPECT_EQ(c.us[1], 4500u);
  EXPECT_EQ(nec_bits(c, 2), lsb_bits({0x07, 0x07, 0x02, 0xFD}));
  ASSERT_EQ(c.us.size(), 67u * 2 + 1);
  EXPECT_EQ(sum(c, 0, 68), 108'000u);  // repeated as a whole frame
}

TEST(IrRc5, FourteenBiPhaseBitsOf889Microseconds) {
  // Address 5, command 0x35, toggle 1: 1 1 1 00101 110101.
  const Code c = enc(msg(Protocol::RC5, 0x05, 0x35, 1, true));
  EXPECT_EQ(c.carrier_hz, 36'000u);
  // The start bit's first half is a space, so the code starts half a bit
  // into the frame; the last bit is 1 and ends with a mark: 27 halves of
  // 32 carrier periods at 36 kHz are exactly 24 ms.
  const std::vector<long> halves = {1, 1, 1, 1, 2, 1, 1, 2, 2, 2, 1, 1, 1, 1, 2, 2, 2, 2, 1};
  ASSERT_GT(c.us.size(), halves.size());
  for (std::size_t i = 0; i < halves.size(); ++i) {
    EXPECT_NEAR(c.us[i], halves[i] * 888.889, 1.0) << i;
    EXPECT_NEAR(static_cast<double>(sum(c, 0, i + 1)),
                std::accumulate(halves.begin(), halves.begin() + static_cast<long>(i) + 1, 0L) * 888.889, 0.5)
        << i;
  }
  EXPECT_EQ(sum(c, 0, 19), 24'000u);
  // The frame repeats 114 ms after its start, which is 889 us before its first mark.
  EXPECT_EQ(sum(c, 0, 20), 114'000u);
}

TEST(IrRc5, ExtendedCommandsClearTheFieldBit) {
  // RC5X command 0x4C: field bit 0, so the code starts with a double mark.
  const Code c = enc(msg(Protocol::RC5X, 0x00, 0x4C));
  EXPECT_EQ(c.us[0], 1778u);
  EXPECT_FALSE(encode(msg(Protocol::RC5, 0x00, 0x40)).ok());
  EXPECT_EQ(enc(msg(Protocol::RC5X, 0x05, 0x35)), enc(msg(Protocol::RC5, 0x05, 0x35)));
}

TEST(IrRc6, ModeZeroFrameOf52Units) {
  // Address 0, command 0x0C (last bit 0: space then mark, so the code ends
  // with the frame's last unit): 6 + 2 leader, 2 start, 6 mode, 4 trailer,
  // 32 data = 52 units of 16 periods at 36 kHz = 23.111 ms.
  const Code c = enc(msg(Protocol::RC6, 0x00, 0x0C, 1));
  EXPECT_EQ(c.carrier_hz, 36'000u);
  EXPECT_EQ(c.us[0], 2667u);  // 6 units
  EXPECT_EQ(c.us[1], 889u);   // 2 units
  EXPECT_EQ(c.us[2], 444u);   // start bit 1: mark, space
  // Start-bit space and mode bit 0's space merge; three mode bits 000; the
  // trailer (toggle 0) is a double-width space then mark.
  EXPECT_EQ(c.us[3], 889u);
  std::uint64_t t = 0;
  std::size_t frame_end = 0;
  for (std::size_t i = 0; i < c.us.size(); ++i) {
    t += c.us[i];
    if (t >= 23'000) {
      frame_end = i;
      break;
    }
  }
  EXPECT_EQ(sum(c, 0, frame_end + 1), 23'111u);
  EXPECT_EQ(sum(c, 0, frame_end + 2), 107'000u);
}

TEST(IrSirc, TwelveFifteenAndTwentyBitsLsbFirstEvery45Ms) {
  struct Case {
    Protocol p;
    std::uint32_t address, command;
    unsigned bits;
  } cases[] = {
      {Protocol::SIRC, 0x01, 0x15, 12}, {Protocol::SIRC15, 0x97, 0x2A, 15}, {Protocol::SIRC20, 0x093A, 0x00, 20}};
  for (const Case& k : cases) {
    const Code c = enc(msg(k.p, k.address, k.command, 2));
    EXPECT_EQ(c.carrier_hz, 40'000u);
    const std::size_t frame = 2 + 2 * k.bits - 1;
    ASSERT_EQ(c.us.size(), 3 * frame + 2) << name(k.p);
    EXPECT_EQ(c.us[0], 2400u);
    EXPECT_EQ(c.us[1], 600u);
    const std::uint32_t value = k.command | (k.address << 7);
    for (unsigned b = 0; b < k.bits; ++b) {
      EXPECT_EQ(c.us[2 + 2 * b], (value >> b) & 1 ? 1200u : 600u) << name(k.p) << " bit " << b;
      if (b + 1 < k.bits) {
        EXPECT_EQ(c.us[3 + 2 * b], 600u);
      }
    }
    EXPECT_EQ(sum(c, 0, frame + 1), 45'000u);
    EXPECT_EQ(sum(c, 0, 2 * frame + 2), 90'000u);
  }
}

TEST(IrEncode, RefusesFieldsBeyondTheProtocol) {
  struct Case {
    Message m;
    const char* why;
  } cases[] = {
      {msg(Protocol::NEC, 0x100, 0), "address"},       {msg(Protocol::NEC, 0, 0x100), "command"},
      {msg(Protocol::RC5, 0x20, 0), "address"},        {msg(Protocol::SIRC, 0, 0x80), "command"},
      {msg(Protocol::SIRC20, 0x2000, 0), "address"},   {msg(Protocol::NEC, 0, 0, MAX_REPEATS + 1), "repeats"},
      {msg(Protocol::SIRC20, 0, 0, 200), "durations"},
  };
  for (const Case& c : cases) {
    Result<Code> r = encode(c.m);
    ASSERT_FALSE(r.ok()) << to_string(c.m);
    EXPECT_NE(r.error().message.find(c.why), std::string::npos) << r.error().message;
  }
}

// ------------------------------------------------------------- decoding

// What a receiver module makes of a code: marks longer, spaces shorter by
// `stretch` us, and seeded jitter of up to `jitter` us on every edge.
Code received(const Code& c, int stretch, int jitter, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> j(-jitter, jitter);
  Code r = c;
  for (std::size_t i = 0; i < r.us.size(); ++i) {
    const int d = static_cast<int>(r.us[i]) + (Code::is_mark(i) ? stretch : -stretch) + j(rng);
    r.us[i] = static_cast<std::uint32_t>(std::max(d, 1));
  }
  r.carrier_hz.reset();
  return r;
}

const Message kMessages[] = {
    msg(Protocol::NEC, 0x04, 0x08),           msg(Protocol::NEC, 0x00, 0xFF, 3),
    msg(Protocol::NECext, 0x87EE, 0xA05D, 1), msg(Protocol::Samsung32, 0x07, 0x02, 1),
    msg(Protocol::RC5, 0x05, 0x35, 0, true),  msg(Protocol::RC5, 0x1F, 0x00, 2, false),
    msg(Protocol::RC5X, 0x00, 0x4C, 1, true), msg(Protocol::RC6, 0x00, 0x0C, 0, false),
    msg(Protocol::RC6, 0xA5, 0xFF, 2, true),  msg(Protocol::SIRC, 0x01, 0x15, 2),
    msg(Protocol::SIRC15, 0x97, 0x2A, 2),     msg(Protocol::SIRC20, 0x093A, 0x7F, 2),
};

TEST(IrDecode, TakesEveryProtocolThroughAReceiversDistortion) {
  for (const Message& m : kMessages) {
    const Code clean = enc(m);
    for (int stretch : {0, 50, 100, 150}) {
      for (unsigned seed = 1; seed <= 5; ++seed) {
        const Code rx = received(clean, stretch, 25, seed);
        Result<Message> d = decode(rx);
        ASSERT_TRUE(d.ok()) << to_string(m) << " stretch " << stretch << " seed " << seed << ": " << d.error().text();
        EXPECT_EQ(*d, m) << to_string(*d);
        Result<Message> as = decode(rx, m.protocol);
        ASSERT_TRUE(as.ok()) << as.error().text();
        EXPECT_EQ(*as, m);
      }
    }
  }
}

TEST(IrDecode, ATrailingLeadOutIsSilence) {
  Code c = enc(msg(Protocol::RC5, 0x05, 0x34));  // last bit 0: its space half is not in the code
  c.us.push_back(90'000);
  Result<Message> d = decode(c);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->command, 0x34u);
  c = enc(msg(Protocol::NEC, 0x04, 0x08));
  c.us.push_back(40'000);
  EXPECT_EQ(decode(c)->command, 0x08u);
}

TEST(IrDecode, NecExtAndRc5xTakeTheirBaseProtocolsFrames) {
  const Code nec = enc(msg(Protocol::NEC, 0x04, 0x08));
  Result<Message> ext = decode(nec, Protocol::NECext);
  ASSERT_TRUE(ext.ok());
  EXPECT_EQ(ext->address, 0xFB04u);
  EXPECT_EQ(ext->command, 0xF708u);
  EXPECT_EQ(enc(*ext), nec);
  Result<Message> x = decode(enc(msg(Protocol::RC5, 0x05, 0x35)), Protocol::RC5X);
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x->protocol, Protocol::RC5X);
  EXPECT_EQ(x->command, 0x35u);
}

// Replaces duration i of a code.
Code with(Code c, std::size_t i, std::uint32_t us) {
  c.us[i] = us;
  return c;
}
Code cut(Code c, std::size_t n) {
  c.us.resize(n);
  return c;
}
Code join(Code a, std::uint32_t gap, const Code& b) {
  a.us.push_back(gap);
  a.us.insert(a.us.end(), b.us.begin(), b.us.end());
  return a;
}

TEST(IrDecode, RefusesWhatDoesNotMatchAndSaysWhere) {
  const Code nec = enc(msg(Protocol::NEC, 0x04, 0x08));
  const Code rc6 = enc(msg(Protocol::RC6, 0x00, 0x0C));
  Code rc6_mode6 = rc6;
  // Mode bits 110 instead of 000: bits 1 and 2 become mark-space.
  {
    // By hand: leader, start 1, mode 1 1 0, trailer 0, 16 zero bits.
    const double u = 444.444;
    std::vector<std::pair<bool, double>> runs = {{true, 6 * u}, {false, 2 * u}, {true, u},      {false, u},
                                                 {true, u},     {false, u},     {true, u},      {false, u},
                                                 {false, u},    {true, u},      {false, 2 * u}, {true, 2 * u}};
    for (int k = 0; k < 16; ++k) {
      runs.push_back({false, u});
      runs.push_back({true, u});
    }
    std::vector<std::pair<bool, double>> merged;
    for (auto r : runs)
      if (!merged.empty() && merged.back().first == r.first) merged.back().second += r.second;
      else merged.push_back(r);
    rc6_mode6.us.clear();
    for (auto r : merged) rc6_mode6.us.push_back(static_cast<std::uint32_t>(r.second + 0.5));
  }
  const Code sirc13 = [] {
    Code c{{2400, 600}, std::nullopt};
    for (int b = 0; b < 13; ++b) {
      c.us.push_back(600);
      c.us.push_back(600);
    }
    c.us.pop_back();
    return c;
  }();
  Code samsung = enc(msg(Protocol::Samsung32, 0x07, 0x02));
  samsung.us[3 + 2 * 15] = 1687;  // bit 15 (the second address byte's msb) 0 -> 1

  struct Case {
    const char* what;
    Code code;
    std::optional<Protocol> as;
    const char* why;
  } cases[] = {
      {"empty", Code{}, std::nullopt, "empty"},
      {"garbage", Code{{3000, 1500, 3000}, std::nullopt}, std::nullopt, "no protocol matches"},
      {"repeat code alone", Code{{9000, 2250, 562}, std::nullopt}, std::nullopt, "without a frame before it"},
      {"bad bit space", with(nec, 35, 1100), std::nullopt, "not NEC: duration 35 (space of 1100 us) is neither a 0"},
      {"cut frame", cut(nec, 40), std::nullopt, "ends in bit 19"},
      {"gap too short", join(nec, 5000, Code{{9000, 2250, 562}, std::nullopt}), std::nullopt,
       "duration 67 (space of 5000 us) leaves 5000 us after the NEC frame, too short"},
      {"second key", join(nec, 40'000, enc(msg(Protocol::NEC, 0x04, 0x09))), std::nullopt, "differs from the first"},
      {"samsung address bytes", samsung, std::nullopt, "two different address bytes (0x07 and 0x87)"},
      {"rc5 triple half", with(enc(msg(Protocol::RC5, 0x05, 0x35)), 5, 2667), std::nullopt, "is not 1 or 2 RC5 units"},
      {"rc6 mode 6", rc6_mode6, std::nullopt, "mode 6; only mode 0"},
      {"sirc 13 bits", sirc13, std::nullopt, "13 bits"},
      {"NEC asked, NECext given", enc(msg(Protocol::NECext, 0x87EE, 0xA25D)), Protocol::NEC, "an NECext frame"},
      {"SIRC asked, SIRC15 given", enc(msg(Protocol::SIRC15, 0x97, 0x2A)), Protocol::SIRC, "a SIRC15 frame"},
      {"RC5 asked, RC5X given", enc(msg(Protocol::RC5X, 0x00, 0x4C)), Protocol::RC5, "an RC5X frame"},
      {"RC6 asked, NEC given", nec, Protocol::RC6, "not RC6: duration 0"},
      {"too much stretch", received(nec, 250, 0, 1), std::nullopt, "not NEC"},
  };
  for (const Case& c : cases) {
    Result<Message> r = c.as ? decode(c.code, *c.as) : decode(c.code);
    ASSERT_FALSE(r.ok()) << c.what << ": decoded " << to_string(*r);
    EXPECT_NE(r.error().message.find(c.why), std::string::npos) << c.what << ": " << r.error().message;
  }
}

TEST(IrMessage, NamesAndText) {
  EXPECT_EQ(to_string(msg(Protocol::NEC, 0x04, 0x08, 2)), "NEC address 0x04 command 0x08 repeats 2");
  EXPECT_EQ(to_string(msg(Protocol::NECext, 0x87EE, 0xA25D)), "NECext address 0x87EE command 0xA25D");
  EXPECT_EQ(to_string(msg(Protocol::RC5, 0x05, 0x35, 0, true)), "RC5 address 0x05 command 0x35 toggle 1");
  EXPECT_EQ(to_string(msg(Protocol::SIRC20, 0x093A, 0x15)), "SIRC20 address 0x093A command 0x15");
  for (Protocol p : ALL_PROTOCOLS) EXPECT_EQ(protocol_from_name(name(p)), p);
  EXPECT_EQ(protocol_from_name("necEXT"), Protocol::NECext);
  EXPECT_EQ(protocol_from_name("sirc12"), Protocol::SIRC);
  EXPECT_FALSE(protocol_from_name("NEC42"));
}

}  // namespace
