#include <twin/events.h>

namespace twin {

EventQueue::~EventQueue() {
  for (std::uint32_t i = 0; i < nslots_; ++i) {
    Slot& s = slot(i);
    if (s.live && s.drop) s.drop(s);
  }
}

std::uint32_t EventQueue::new_slot() {
  if ((nslots_ & (CHUNK - 1)) == 0) chunks_.push_back(std::make_unique<Slot[]>(CHUNK));
  return nslots_++;
}

// Moves the hole at `hole` up past every key that comes after k; returns
// where k belongs.
[[gnu::always_inline]] inline std::size_t EventQueue::sift_up(std::size_t hole, const Key& k) {
  while (hole > 0) {
    const std::size_t parent = (hole - 1) / 2;
    if (!before(k, heap_[parent])) return hole;
    heap_[hole] = heap_[parent];
    hole = parent;
  }
  return hole;
}

// Moves the hole at `hole` down past every key of the first n that comes
// after k; returns where k belongs.
[[gnu::always_inline]] inline std::size_t EventQueue::sift_down(std::size_t hole, std::size_t n, const Key& k) {
  for (;;) {
    std::size_t c = 2 * hole + 1;
    if (c >= n) return hole;
    if (c + 1 < n && before(heap_[c + 1], heap_[c])) ++c;
    if (!before(heap_[c], k)) return hole;
    heap_[hole] = heap_[c];
    hole = c;
  }
}

// The heap's storage grows out of line (the push is tried again after it),
// so that a push needs no stack frame.
[[gnu::noinline]] EventId EventQueue::grow_and_push(ns_t t, Slot& s, std::uint32_t i) {
  heap_.resize(heap_.empty() ? 64 : heap_.size() * 2);
  return push(t, s, i);
}

EventId EventQueue::push(ns_t t, Slot& s, std::uint32_t i) {
  if (nheap_ == heap_.size()) [[unlikely]]
    return grow_and_push(t, s, i);
  if (t < now_) t = now_;
  s.live = true;
  if (++s.gen == 0) s.gen = 1;  // an id is never 0 (no event), even after 2^32 uses of the slot
  const Key k{t, next_seq_++, i};
  heap_[sift_up(nheap_++, k)] = k;  // from a hole at the end
  ++live_;
  return EventId{(std::uint64_t(s.gen) << 32) | i};
}

[[gnu::always_inline]] inline void EventQueue::pop_top() {
  const std::size_t n = --nheap_;
  const Key last = heap_[n];
  if (n == 0) return;
  heap_[sift_down(0, n, last)] = last;  // from a hole at the root
}

// Takes the key at `at` out of the heap: the last key fills its hole and
// moves up or down to its place.
void EventQueue::remove_key(std::size_t at) {
  const std::size_t n = --nheap_;
  if (at == n) return;
  const Key last = heap_[n];
  std::size_t hole = sift_up(at, last);
  if (hole == at) hole = sift_down(hole, n, last);
  heap_[hole] = last;
}

bool EventQueue::cancel(EventId id) {
  if (!pending(id)) return false;
  const std::uint32_t i = id.slot();
  Slot& s = slot(i);
  s.live = false;
  --live_;
  if (void (*drop)(Slot&) = s.drop) {
    s.drop = nullptr;
    drop(s);
  }
  std::size_t at = 0;
  while (heap_[at].slot != i) ++at;  // a live event's key is in the heap
  remove_key(at);
  free_.push_back(i);
  return true;
}

bool EventQueue::pending(EventId id) const {
  if (!id) return false;
  const std::uint32_t i = id.slot();
  const std::uint32_t gen = id.gen();
  if (i >= nslots_) return false;
  const Slot& s = slot(i);
  return s.gen == gen && s.live;
}

void EventQueue::run_top() {
  const ns_t t = heap_[0].t;
  const std::uint32_t i = heap_[0].slot;
  pop_top();
  Slot& s = slot(i);
  s.live = false;
  --live_;
  if (t > now_) now_ = t;
  ++executed_;
  // The callable runs in its slot, which is free again once it has ended
  // (also when it throws: a task's exit unwinds through here).
  auto release = [&] {
    if (void (*drop)(Slot&) = s.drop) {
      s.drop = nullptr;
      drop(s);
    }
    free_.push_back(i);
  };
  try {
    s.call(s);
  } catch (...) {
    release();
    throw;
  }
  release();
}

}  // namespace twin
