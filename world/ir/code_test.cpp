// Codes: the module's counts and microseconds, edges for the twin's remote
// and observer, and the learnt-against-reference comparator.
#include "world/ir/code.h"

#include <gtest/gtest.h>

namespace {
using namespace world::ir;

TEST(IrCounts, RoundToTheNearestMicrosecondAndBackExactly) {
  struct Case {
    std::uint32_t counts, us;
  } cases[] = {
      {0, 0},
      {16, 0},
      {17, 1},
      {33, 1},
      {49, 1},
      {50, 2},
      {297'000, 9000},
      {148'500, 4500},
      {18'563, 563},  // NEC's 562.5 us bit
      {16'777'200, 508'400},
      {16'777'215, 508'400},
  };
  for (const Case& c : cases) EXPECT_EQ(counts_to_us(c.counts), c.us) << c.counts;
  EXPECT_EQ(*us_to_counts(9000), 297'000u);
  EXPECT_EQ(*us_to_counts(MAX_MODULE_US), 16'777'200u);
  EXPECT_FALSE(us_to_counts(MAX_MODULE_US + 1).ok());
}

TEST(IrCounts, EveryMicrosecondSurvivesAndEveryCountStaysWithin16) {
  for (std::uint32_t us = 0; us <= MAX_MODULE_US; ++us) ASSERT_EQ(counts_to_us(*us_to_counts(us)), us);
  for (std::uint32_t c = 0; c <= MAX_COUNTS; c += 7) {
    const std::uint32_t back = *us_to_counts(counts_to_us(c));
    ASSERT_LE(back > c ? back - c : c - back, 16u) << c;
  }
}

TEST(IrEdges, CodeToEdgesAndBackKeepsEveryDuration) {
  const Code c{{9000, 4500, 563, 1687, 563}, 38'000};
  const std::vector<Edge> e = edges(c, 1'000'000);
  const std::vector<Edge> want = {{1'000'000, true},   {10'000'000, false}, {14'500'000, true},
                                  {15'063'000, false}, {16'750'000, true},  {17'313'000, false}};
  EXPECT_EQ(e, want);
  Result<Code> back = from_edges(e);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->us, c.us);
}

TEST(IrEdges, MeasuredEdgesRoundEachEdgeSoTheTotalIsKept) {
  // Edges 400 ns off the microsecond: rounding each duration alone would
  // lose 1 us per duration; rounding the edge times keeps the total.
  const Edge e[] = {{0, true}, {562'600, false}, {1'125'200, true}, {1'687'800, false}};
  Result<Code> c = from_edges(e);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->us, (std::vector<std::uint32_t>{563, 562, 563}));
  EXPECT_EQ(c->total_us(), 1688u);
}

TEST(IrEdges, RefusesEdgesThatAreNotACode) {
  struct Case {
    std::vector<Edge> e;
    const char* why;
  } cases[] = {
      {{{0, false}, {10, true}}, "starts with a mark"},
      {{{0, true}, {1000, true}}, "repeats the level"},
      {{{5000, true}, {1000, false}}, "comes before"},
      {{{0, true}, {1000, false}, {2000, true}}, "has no end"},
  };
  for (const Case& c : cases) {
    Result<Code> r = from_edges(c.e);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find(c.why), std::string::npos) << r.error().message;
  }
}

TEST(IrRecorder, CutsCodesAtSilencesAndIgnoresRepeatedLevels) {
  CodeRecorder rec(50'000'000);  // 50 ms of silence ends a code
  rec.edge(0, false);            // idle line before anything: ignored
  rec.edge(1'000'000, true);
  rec.edge(10'000'000, false);
  rec.edge(10'000'100, false);  // same level again
  rec.edge(14'500'000, true);
  rec.edge(15'062'000, false);
  EXPECT_FALSE(rec.take(15'062'000 + 49'999'999));
  std::optional<Code> first = rec.take(15'062'000 + 50'000'000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->us, (std::vector<std::uint32_t>{9000, 4500, 562}));
  EXPECT_FALSE(rec.take(200'000'000));
  // Two codes before one take: both come out, in order.
  rec.edge(300'000'000, true);
  rec.edge(300'600'000, false);
  rec.edge(400'000'000, true);
  rec.edge(401'200'000, false);
  EXPECT_EQ(rec.take(401'200'001)->us, std::vector<std::uint32_t>{600});
  EXPECT_FALSE(rec.take(401'200'001));
  EXPECT_EQ(rec.take(500'000'000)->us, std::vector<std::uint32_t>{1200});
}

TEST(IrRecorder, AnEndlessCodeIsCutAtTheLimitOnAMark) {
  CodeRecorder rec(1'000'000);
  std::int64_t t = 0;
  for (std::size_t k = 0; k < MAX_DURATIONS + 10; ++k, t += 500'000) rec.edge(t, k % 2 == 0);
  std::optional<Code> c = rec.take(t + 2'000'000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->us.size() % 2, 1u);
  EXPECT_LE(c->us.size(), MAX_DURATIONS);
  EXPECT_GT(rec.dropped_edges(), 0u);
}

TEST(IrCompare, WithinOneHundredMicrosecondsOrThirtyPercent) {
  struct Case {
    std::uint32_t learnt, reference;
    bool same;
  } cases[] = {
      {400, 300, true},    {401, 300, false},  // 100 us is the floor for short durations
      {200, 300, true},    {199, 300, false},    {11'700, 9000, true}, {11'701, 9000, false},  // 30 % for long ones
      {6'300, 9000, true}, {6'299, 9000, false}, {100, 0, true},       {101, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(within_tolerance(c.learnt, c.reference), c.same) << c.learnt << " " << c.reference;
}

TEST(IrCompare, SaysWhereTheCodesDiffer) {
  const Code reference{{9000, 4500, 562, 562, 562, 1687, 562}, 38'000};
  const Code same{{9080, 4420, 640, 480, 650, 1600, 640}, std::nullopt};
  Comparison c = compare(same, reference);
  EXPECT_TRUE(c.same()) << c.report();
  EXPECT_EQ(c.compared, 7u);

  const Code off{{9080, 4420, 640, 1600, 650, 1600}, std::nullopt};
  c = compare(off, reference);
  ASSERT_FALSE(c.same());
  ASSERT_EQ(c.differences.size(), 2u);
  EXPECT_EQ(c.differences[0].index, 3u);
  EXPECT_EQ(*c.differences[0].learnt, 1600u);
  EXPECT_EQ(*c.differences[0].reference, 562u);
  EXPECT_EQ(c.differences[1].index, 6u);
  EXPECT_FALSE(c.differences[1].learnt);
  const std::string r = c.report();
  EXPECT_NE(r.find("duration 3 (space): learnt 1600 us, reference 562 us"), std::string::npos) << r;
  EXPECT_NE(r.find("duration 6 (mark): reference 562 us, not in the learnt code"), std::string::npos) << r;
  EXPECT_NE(r.find("different: 1 of 6 durations compared differ"), std::string::npos) << r;
}

TEST(IrCompare, LeavesOutALeadOutSpaceThatOnlyOneCodeHas) {
  const Code learnt{{9000, 4500, 562}, std::nullopt};
  const Code pronto{{9000, 4500, 562, 40'000}, 38'000};
  Comparison c = compare(learnt, pronto);
  EXPECT_TRUE(c.same()) << c.report();
  EXPECT_TRUE(c.lead_out_ignored);
  // A missing mark is not a lead-out.
  c = compare(Code{{9000, 4500}, std::nullopt}, learnt);
  EXPECT_FALSE(c.same());
}

}  // namespace
