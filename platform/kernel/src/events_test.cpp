// The event queue on its own: (time, insertion) order under many pushes
// and cancels, ids that go stale, callables held in their slots (small and
// large, with captures that must end exactly once), events scheduled and run
// from inside an event, and a handler that throws.
#include <gtest/gtest.h>

#include <twin/events.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Counts the live copies of itself (a capture whose end must be seen).
struct Tracked {
  explicit Tracked(int* live) : live(live) { ++*live; }
  Tracked(const Tracked& o) : live(o.live) { ++*live; }
  ~Tracked() { --*live; }
  int* live;
};

TEST(EventQueueTest, RandomPushesAndCancelsRunInTimeThenInsertionOrder) {
  std::mt19937 rng(7);
  twin::EventQueue q;
  struct Want {
    twin::ns_t t;
    int n;
  };
  std::vector<Want> want;
  std::vector<twin::EventId> ids;
  std::vector<int> ran;
  for (int n = 0; n < 3000; ++n) {
    const twin::ns_t t = twin::ns_t(rng() % 50);  // many equal times
    ids.push_back(q.at(t, [&ran, n] { ran.push_back(n); }));
    want.push_back({t, n});
  }
  std::vector<bool> cancelled(ids.size());
  for (std::size_t i = 0; i < ids.size(); i += 1 + rng() % 4) {
    EXPECT_TRUE(q.cancel(ids[i]));
    cancelled[i] = true;
  }
  want.erase(std::remove_if(want.begin(), want.end(), [&](const Want& w) { return cancelled[std::size_t(w.n)]; }),
             want.end());
  std::stable_sort(want.begin(), want.end(), [](const Want& a, const Want& b) { return a.t < b.t; });
  EXPECT_EQ(want.size(), q.size());
  twin::ns_t last = -1;
  while (q.next_time() >= 0) {
    const twin::ns_t t = q.next_time();
    EXPECT_LE(last, t);
    last = t;
    ASSERT_TRUE(q.run_next(t));
    EXPECT_EQ(t, q.now());
  }
  ASSERT_EQ(want.size(), ran.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i].n, ran[i]) << "at " << i;
  EXPECT_EQ(0u, q.size());
  EXPECT_EQ(want.size(), q.executed());
}

TEST(EventQueueTest, CancellingTheEarliestUncoversTheNextLiveOne) {
  twin::EventQueue q;
  std::string order;
  const auto a = q.at(10, [&] { order += 'a'; });
  const auto b = q.at(20, [&] { order += 'b'; });
  q.at(30, [&] { order += 'c'; });
  EXPECT_TRUE(q.cancel(b));  // below the top
  EXPECT_EQ(10, q.next_time());
  EXPECT_TRUE(q.cancel(a));  // the top: the next live one comes up
  EXPECT_EQ(30, q.next_time());
  EXPECT_EQ(1u, q.size());
  EXPECT_FALSE(q.run_next(29));
  EXPECT_TRUE(q.run_next(30));
  EXPECT_EQ("c", order);
  EXPECT_EQ(-1, q.next_time());
  EXPECT_FALSE(q.run_next(1000));
}

TEST(EventQueueTest, IdsGoStaleWhenTheirSlotIsReused) {
  twin::EventQueue q;
  int runs = 0;
  const auto first = q.at(5, [&] { ++runs; });
  EXPECT_TRUE(q.pending(first));
  ASSERT_TRUE(q.run_next(5));
  EXPECT_FALSE(q.pending(first));
  // The next event takes the freed slot; the old id must not reach it.
  const auto second = q.at(6, [&] { runs += 10; });
  EXPECT_NE(first.slot_gen, second.slot_gen);
  EXPECT_FALSE(q.pending(first));
  EXPECT_FALSE(q.cancel(first));
  EXPECT_TRUE(q.pending(second));
  const auto dead = q.at(7, [&] { runs += 100; });
  EXPECT_TRUE(q.cancel(dead));
  // Run past the dead key so its slot is taken again.
  ASSERT_TRUE(q.run_next(10));
  const auto third = q.at(8, [&] { runs += 1000; });
  EXPECT_FALSE(q.pending(dead));
  EXPECT_FALSE(q.cancel(dead));
  EXPECT_TRUE(q.pending(third));
  ASSERT_TRUE(q.run_next(10));
  EXPECT_FALSE(q.run_next(10));
  EXPECT_EQ(1011, runs);
  EXPECT_FALSE(q.pending(twin::EventId{}));
  EXPECT_FALSE(q.cancel(twin::EventId{(std::uint64_t(1) << 32) | 12345}));
}

TEST(EventQueueTest, CapturesEndOnceWhenRunCancelledOrLeftInTheQueue) {
  int live = 0;
  std::array<char, 200> big{};  // too big for a slot: held on the heap
  big[199] = 'z';
  char seen = 0;
  {
    twin::EventQueue q;
    Tracked tr(&live);
    q.at(1, [tr] {});
    q.at(1, [tr, big, &seen] { seen = big[199]; });
    const auto c = q.at(2, [tr] {});
    const auto d = q.at(2, [tr, big] {});
    q.at(3, [tr] {});
    q.at(3, [tr, big] {});
    EXPECT_EQ(7, live);
    EXPECT_TRUE(q.cancel(c));
    EXPECT_TRUE(q.cancel(d));
    EXPECT_EQ(5, live);  // ended at cancel, not when the key surfaces
    ASSERT_TRUE(q.run_next(1));
    ASSERT_TRUE(q.run_next(1));
    EXPECT_EQ('z', seen);
    EXPECT_EQ(3, live);
    EXPECT_EQ(3, q.next_time());
  }
  // The two at time 3 ended with the queue.
  EXPECT_EQ(0, live);
}

TEST(EventQueueTest, StdFunctionsAndMoveOnlyCallablesAreHeld) {
  twin::EventQueue q;
  int n = 0;
  std::function<void()> tick = [&] { ++n; };
  q.after(1, tick);  // a copy; tick stays usable
  q.after(2, std::move(tick));
  auto p = std::make_unique<int>(40);
  q.after(3, [p = std::move(p), &n] { n += *p; });
  while (q.run_next(10)) {
  }
  EXPECT_EQ(42, n);
}

TEST(EventQueueTest, EventsScheduledAndRunFromInsideAnEvent) {
  twin::EventQueue q;
  std::string order;
  twin::EventId self;
  self = q.at(10, [&] {
    order += 'a';
    EXPECT_FALSE(q.pending(self));  // a running event is no longer pending
    EXPECT_FALSE(q.cancel(self));
    // Enough new events to need fresh slot storage while this one runs.
    for (int i = 0; i < 200; ++i) q.at(10, [&order, i] { order += i == 199 ? 'z' : '.'; });
    q.at(11, [&] { order += 'c'; });
    // Run what is due now from here, as a task spinning in udelay does.
    while (q.run_next(10)) {
    }
    order += 'b';
  });
  ASSERT_TRUE(q.run_next(10));
  ASSERT_EQ(202u, order.size());
  EXPECT_EQ('a', order.front());
  EXPECT_EQ("zb", order.substr(200));
  EXPECT_TRUE(q.run_next(11));
  EXPECT_EQ('c', order.back());
  EXPECT_EQ(0u, q.size());
}

TEST(EventQueueTest, AThrowingHandlerLeavesTheQueueUsable) {
  twin::EventQueue q;
  int live = 0;
  int runs = 0;
  {
    Tracked tr(&live);
    q.at(1, [tr] { throw std::runtime_error("out"); });
  }
  q.at(2, [&] { ++runs; });
  EXPECT_EQ(1, live);
  EXPECT_THROW(q.run_next(5), std::runtime_error);
  EXPECT_EQ(0, live);
  EXPECT_EQ(1u, q.size());
  EXPECT_TRUE(q.run_next(5));
  // The thrower's slot is free for reuse.
  q.at(3, [&] { ++runs; });
  EXPECT_TRUE(q.run_next(5));
  EXPECT_EQ(2, runs);
}

TEST(EventQueueTest, PastTimesRunNowAndTheClockNeverGoesBack) {
  twin::EventQueue q;
  q.advance_to(100);
  std::string order;
  q.at(50, [&] { order += 'a'; });
  q.at(100, [&] { order += 'b'; });
  EXPECT_EQ(100, q.next_time());
  EXPECT_TRUE(q.run_next(100));
  EXPECT_TRUE(q.run_next(100));
  EXPECT_EQ("ab", order);
  EXPECT_EQ(100, q.now());
}

}  // namespace
