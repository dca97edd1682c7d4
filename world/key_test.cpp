// The reset key against the GPIO model: the pad waveform of press, release
// and hold, and the shape of contact bounce.
#include "key.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace world {
namespace {

using hw::s3c6410::Port;
using twin::ms;
using Change = std::pair<twin::ns_t, bool>;  // time, new pad level

class ResetKeyTest : public ::testing::Test {
 protected:
  ResetKeyTest() {
    twin::Kernel::report_hook() = [](const std::string& r) { ADD_FAILURE() << "kernel report: " << r; };
    gpio.watch([this](Port p, unsigned pin, bool level) {
      if (p == Port::N && pin == ResetKey::PIN) changes.push_back({k.now(), level});
    });
  }
  ~ResetKeyTest() override { twin::Kernel::report_hook() = nullptr; }

  twin::Kernel k;
  hw::s3c6410::Gpio gpio{k};
  ResetKey key{k, gpio};
  std::vector<Change> changes;
};

// Steps of a scenario: at `at` ms do `op` (with `arg` ms for hold).
enum class Op { Press, Release, Hold };
struct Step {
  twin::ns_t at_ms;
  Op op;
  twin::ns_t arg_ms = 0;
};
struct CleanCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<Change> expect;  // pad changes, times in ns
  bool pressed_at_end;
};

TEST_F(ResetKeyTest, CleanEdgesFollowTheMechanicalState) {
  EXPECT_FALSE(key.pressed());
  EXPECT_FALSE(gpio.pad_level(Port::N, ResetKey::PIN));
  EXPECT_EQ(key.bounce(), 0);

  const CleanCase cases[] = {
      {"press then release", {{10, Op::Press}, {30, Op::Release}}, {{ms(10), true}, {ms(30), false}}, false},
      {"hold", {{10, Op::Hold, 250}}, {{ms(10), true}, {ms(260), false}}, false},
      {"zero hold is a press and a release", {{10, Op::Hold, 0}}, {{ms(10), true}, {ms(10), false}}, false},
      {"press cancels the hold's release", {{10, Op::Hold, 100}, {50, Op::Press}}, {{ms(10), true}}, true},
      {"release ends a hold early", {{10, Op::Hold, 100}, {40, Op::Release}}, {{ms(10), true}, {ms(40), false}}, false},
      {"hold while pressed moves the release",
       {{10, Op::Press}, {20, Op::Hold, 30}},
       {{ms(10), true}, {ms(50), false}},
       false},
      {"a second hold replaces the first",
       {{10, Op::Hold, 100}, {20, Op::Hold, 500}},
       {{ms(10), true}, {ms(520), false}},
       false},
      {"repeated press and release are no edges",
       {{10, Op::Release}, {20, Op::Press}, {30, Op::Press}, {40, Op::Release}, {50, Op::Release}},
       {{ms(20), true}, {ms(40), false}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    key.release();
    k.run_for(ms(1000));
    changes.clear();
    const twin::ns_t t0 = k.now();
    for (const auto& s : c.steps) {
      k.run_until_time(t0 + ms(s.at_ms));
      switch (s.op) {
        case Op::Press: key.press(); break;
        case Op::Release: key.release(); break;
        case Op::Hold: key.hold(ms(s.arg_ms)); break;
      }
    }
    k.run_for(ms(2000));
    std::vector<Change> rel;
    for (auto [t, l] : changes) rel.push_back({t - t0, l});
    EXPECT_EQ(rel, c.expect);
    EXPECT_EQ(key.pressed(), c.pressed_at_end);
    EXPECT_EQ(gpio.pad_level(Port::N, ResetKey::PIN), c.pressed_at_end);
  }
}

// Checks one edge's burst: starts at the new level at t, an even number of
// changes of at most 2 * BOUNCES_MAX after it, all inside (t, t + B], the
// last one back at the new level.
void expect_burst(const std::vector<Change>& ch, twin::ns_t t, twin::ns_t b, bool level) {
  ASSERT_FALSE(ch.empty());
  EXPECT_EQ(ch.front(), Change(t, level));
  const std::size_t chatter = ch.size() - 1;
  EXPECT_EQ(chatter % 2, 0u);
  EXPECT_GE(chatter, 2u);
  EXPECT_LE(chatter, 2 * ResetKey::BOUNCES_MAX);
  for (std::size_t i = 1; i < ch.size(); ++i) {
    EXPECT_GT(ch[i].first, t);
    EXPECT_LE(ch[i].first, t + b);
    EXPECT_GE(ch[i].first, ch[i - 1].first);
    EXPECT_NE(ch[i].second, ch[i - 1].second);
  }
  EXPECT_EQ(ch.back().second, level);
}

TEST_F(ResetKeyTest, BounceChattersInsideItsWindowAndSettlesAtTheNewLevel) {
  const twin::ns_t B = ms(8);
  key.set_bounce(B);
  EXPECT_EQ(key.bounce(), B);
  std::vector<unsigned> counts;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    for (bool level : {true, false}) {
      changes.clear();
      const twin::ns_t t = k.now();
      level ? key.press() : key.release();
      // The mechanical state changes at once, whatever the pad does.
      EXPECT_EQ(key.pressed(), level);
      k.run_for(ms(50));
      expect_burst(changes, t, B, level);
      counts.push_back(unsigned(changes.size()));
      EXPECT_EQ(gpio.pad_level(Port::N, ResetKey::PIN), level);
    }
  }
  // The number of reversals varies from edge to edge.
  EXPECT_GT(std::set<unsigned>(counts.begin(), counts.end()).size(), 1u);

  // Negative durations mean clean edges.
  key.set_bounce(-5);
  EXPECT_EQ(key.bounce(), 0);
}

TEST_F(ResetKeyTest, ANewEdgeCutsThePreviousBurstShort) {
  const twin::ns_t B = ms(30);
  key.set_bounce(B);
  const twin::ns_t t0 = k.now();
  key.hold(ms(2));  // released well inside the press's bounce window
  k.run_for(ms(100));
  // Changes up to the release belong to the press burst; after it only the
  // release burst (it starts at the low level and ends there).
  std::vector<Change> after;
  for (const auto& c : changes)
    if (c.first >= t0 + ms(2)) after.push_back(c);
  ASSERT_FALSE(after.empty());
  // The release edge itself is a change only if the pad was high then.
  if (after.front().first != t0 + ms(2)) after.insert(after.begin(), Change(t0 + ms(2), false));
  expect_burst(after, t0 + ms(2), B, false);
  EXPECT_FALSE(gpio.pad_level(Port::N, ResetKey::PIN));
}

TEST(ResetKeySeed, SameSeedSameBounceOtherSeedOtherBounce) {
  auto waveform = [](std::uint64_t seed) {
    twin::Options o;
    o.seed = seed;
    twin::Kernel k(o);
    hw::s3c6410::Gpio gpio(k);
    std::vector<Change> ch;
    gpio.watch([&](Port p, unsigned pin, bool level) {
      if (p == Port::N && pin == ResetKey::PIN) ch.push_back({k.now(), level});
    });
    ResetKey key(k, gpio);
    key.set_bounce(ms(10));
    for (int i = 0; i < 5; ++i) {
      key.hold(ms(40));
      k.run_for(ms(100));
    }
    return ch;
  };
  EXPECT_EQ(waveform(7), waveform(7));
  EXPECT_NE(waveform(7), waveform(8));
}

}  // namespace
}  // namespace world
