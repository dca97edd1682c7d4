// The ring: order through growth, a front push while wrapped, removal, the
// dropping kind, and slots that keep their contents for the next element.
#include <gtest/gtest.h>

#include <twin/ring.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using twin::Ring;

// Random pushes at both ends, pops and removals against std::deque, from
// small starting sizes so that every growth happens while wrapped.
TEST(Ring, FollowsADequeThroughGrowthWrapAndRemoval) {
  for (std::size_t initial : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE("initial " + std::to_string(initial));
    Ring<int> r(initial);
    std::deque<int> d;
    unsigned x = 12345;
    for (int step = 0; step < 4000; ++step) {
      x = x * 1103515245u + 12345u;
      switch ((x >> 16) % 8) {
        case 0:
        case 1:
        case 2:
          r.push_back(step);
          d.push_back(step);
          break;
        case 3:
          r.push_front(step);
          d.push_front(step);
          break;
        case 4:
        case 5:
          if (!d.empty()) {
            ASSERT_EQ(d.front(), r.pop_front());
            d.pop_front();
          }
          break;
        case 6:
          if ((x >> 8) % 16 == 0) {
            r.remove_if([](int v) { return v % 3 == 0; });
            std::erase_if(d, [](int v) { return v % 3 == 0; });
          }
          break;
        default:
          if ((x >> 8) % 64 == 0) {
            r.clear();
            d.clear();
          }
      }
      ASSERT_EQ(d.size(), r.size());
      for (std::size_t i = 0; i < d.size(); ++i) ASSERT_EQ(d[i], r[i]) << "step " << step << " at " << i;
      if (!d.empty()) {
        ASSERT_EQ(d.front(), r.front());
        ASSERT_EQ(d.back(), r.back());
      }
    }
  }
}

// A ring that drops its oldest keeps the newest `capacity`, and a slot
// handed out again still holds what it held (its buffer is reused).
TEST(Ring, DropOldestKeepsTheNewestAndSlotsKeepTheirContents) {
  Ring<std::vector<int>> r(3, Ring<std::vector<int>>::WhenFull::DropOldest);
  EXPECT_EQ(3u, r.capacity());
  for (int i = 0; i < 3; ++i) r.push_back().assign(1, i);
  EXPECT_TRUE(r.full());
  std::vector<int>& slot = r.push_back();  // the oldest (0) made way
  EXPECT_EQ(std::vector<int>{0}, slot);
  slot.assign(1, 3);
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ(std::vector<int>{1}, r.front());
  EXPECT_EQ(std::vector<int>{3}, r.back());
  const std::vector<int>& left = r.pop_front();
  EXPECT_EQ(std::vector<int>{1}, left);
  EXPECT_EQ(std::vector<int>{1}, r.push_back()) << "the freed slot, as it was";
  Ring<std::vector<int>> grows(2);
  grows.push_back().assign(4, 7);
  grows.push_back().assign(5, 8);
  grows.push_back().assign(6, 9);  // grew: the elements moved with their contents
  EXPECT_EQ(std::vector<int>(4, 7), grows[0]);
  EXPECT_EQ(std::vector<int>(6, 9), grows[2]);
}

// A ring left empty hands out its first slot next (with what it last held),
// so a queue that fills and drains keeps to the same few slots; spare(k)
// names the slot the k-th push from now will hand out, while there is room.
TEST(Ring, ADrainedRingStartsAgainAtItsFirstSlotAndSpareNamesTheNextSlots) {
  Ring<std::vector<int>> r(4);
  r.push_back().assign(1, 10);
  r.push_back().assign(1, 11);
  r.push_back().assign(1, 12);
  EXPECT_EQ(std::vector<int>{10}, r.pop_front());
  EXPECT_EQ(std::vector<int>{11}, r.pop_front());
  ASSERT_EQ(&r.back(), &r.front());
  const std::vector<int>* s1 = r.spare(1);
  ASSERT_NE(nullptr, s1);
  EXPECT_EQ(s1, &r.push_back()) << "spare(1) is the next push's slot";
  EXPECT_EQ(nullptr, r.spare(3)) << "no room for a third without growing";
  ASSERT_NE(nullptr, r.spare(2));
  while (!r.empty()) r.pop_front();
  std::vector<int>& first = r.push_back();
  EXPECT_EQ(std::vector<int>{10}, first) << "the first slot, as it was";
  EXPECT_EQ(&first, &r.front());
  first.assign(1, 20);
  r.push_back().assign(1, 21);
  EXPECT_EQ(std::vector<int>{20}, r[0]);
  EXPECT_EQ(std::vector<int>{21}, r[1]);
}

}  // namespace
