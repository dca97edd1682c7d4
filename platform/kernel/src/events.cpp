#include <twin/events.h>

#include <algorithm>

namespace twin {

EventId EventQueue::at(ns_t t, Fn fn) {
  if (t < now_) t = now_;
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[slot];
  s.fn = std::move(fn);
  s.live = true;
  ++s.gen;
  heap_.push_back(Key{t, next_seq_++, slot, s.gen});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  ++live_;
  return EventId{(std::uint64_t(s.gen) << 32) | slot};
}

bool EventQueue::cancel(EventId id) {
  if (!pending(id)) return false;
  Slot& s = slots_[std::uint32_t(id.seq)];
  s.live = false;
  s.fn = nullptr;
  --live_;
  return true;
}

bool EventQueue::pending(EventId id) const {
  if (!id) return false;
  const std::uint32_t slot = std::uint32_t(id.seq);
  const std::uint32_t gen = std::uint32_t(id.seq >> 32);
  return slot < slots_.size() && slots_[slot].gen == gen && slots_[slot].live;
}

void EventQueue::drop_dead_top() {
  while (!heap_.empty()) {
    const Key& k = heap_.front();
    const Slot& s = slots_[k.slot];
    if (s.gen == k.gen && s.live) return;
    const std::uint32_t slot = k.slot;
    const bool stale_gen = s.gen != k.gen;
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
    if (!stale_gen) free_.push_back(slot);
  }
}

ns_t EventQueue::next_time() {
  drop_dead_top();
  return heap_.empty() ? -1 : heap_.front().t;
}

bool EventQueue::run_next(ns_t limit) {
  drop_dead_top();
  if (heap_.empty() || heap_.front().t > limit) return false;
  const Key k = heap_.front();
  std::pop_heap(heap_.begin(), heap_.end(), Later{});
  heap_.pop_back();
  Slot& s = slots_[k.slot];
  Fn fn = std::move(s.fn);
  s.fn = nullptr;
  s.live = false;
  free_.push_back(k.slot);
  --live_;
  if (k.t > now_) now_ = k.t;
  ++executed_;
  fn();
  return true;
}

}  // namespace twin
