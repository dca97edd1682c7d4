// The event queue of one board: ordered by (time, insertion sequence), so
// events due at the same time run in the order they were scheduled. The
// clock jumps from event to event.
#pragma once
#include <twin/time.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace twin {
// An event as its scheduler holds it: the slot the event lives in (low 32
// bits) and that slot's generation when it was scheduled (high 32 bits, never
// 0), so that the id goes stale once the event has run or been cancelled.
struct EventId {
  std::uint64_t slot_gen = 0;  // 0: no event
  explicit operator bool() const { return slot_gen != 0; }
  std::uint32_t slot() const { return std::uint32_t(slot_gen); }
  std::uint32_t gen() const { return std::uint32_t(slot_gen >> 32); }
};

class EventQueue {
 public:
  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  ~EventQueue();
  ns_t now() const { return now_; }
  // Schedules fn (any callable taking no arguments) at absolute time t
  // (>= now). Runs with the simulated CPU held, in the context of whoever
  // advances the clock (the idle loop, or a task spinning in udelay).
  template <typename F>
  EventId at(ns_t t, F&& fn);
  template <typename F>
  EventId after(ns_t dt, F&& fn) {
    return at(now_ + dt, std::forward<F>(fn));
  }
  bool cancel(EventId id);
  bool pending(EventId id) const;
  // Time of the earliest live event, or -1.
  ns_t next_time() const { return nheap_ ? heap_[0].t : -1; }
  // Pops and runs the earliest event if it is due at or before `limit`;
  // advances the clock to its time. Returns false when none is due.
  bool run_next(ns_t limit) {
    if (!nheap_ || heap_[0].t > limit) return false;
    run_top();
    return true;
  }
  // Moves the clock forward without running events (callers make sure no
  // event is skipped).
  void advance_to(ns_t t) {
    if (t > now_) now_ = t;
  }
  // Moves the clock dt (> 0) on when no event is due by then, as time that
  // passes with nothing happening; false, the clock unchanged, when one is
  // (an event due at the very end runs before anything after it).
  bool advance_if_none_due(ns_t dt) {
    const ns_t end = now_ + dt;
    if (nheap_ && heap_[0].t <= end) return false;
    now_ = end;
    return true;
  }
  std::size_t size() const { return live_; }
  std::uint64_t executed() const { return executed_; }

 private:
  // Event records live in slots that never move (chunks of CHUNK slots), so
  // a callable is built in its slot and called there. A callable of up to
  // INLINE bytes is held in the slot itself, a bigger one on the heap. The
  // heap orders (time, seq) keys naming a slot; a slot is free again only
  // when its key leaves the heap, so a key always names its own event, and
  // the event's id carries the slot's generation so that it goes stale once
  // the event has run or been cancelled. A cancelled event's key leaves the
  // heap at once (found by a scan: cancels are rare), so every key in the
  // heap is a live event's.
  static constexpr std::size_t INLINE = 48;
  static constexpr std::uint32_t CHUNK_SHIFT = 6;
  static constexpr std::uint32_t CHUNK = 1u << CHUNK_SHIFT;
  struct Slot {
    alignas(std::max_align_t) unsigned char store[INLINE];
    void (*call)(Slot&) = nullptr;
    void (*drop)(Slot&) = nullptr;  // ends the callable; null when there is nothing to do
    std::uint32_t gen = 0;
    bool live = false;
  };
  struct Key {
    ns_t t;
    std::uint64_t seq;
    std::uint32_t slot;
  };
  static bool before(const Key& a, const Key& b) { return a.t != b.t ? a.t < b.t : a.seq < b.seq; }
  template <typename C>
  static C& held(Slot& s) {
    if constexpr (sizeof(C) <= INLINE && alignof(C) <= alignof(std::max_align_t))
      return *std::launder(reinterpret_cast<C*>(s.store));
    else return **std::launder(reinterpret_cast<C**>(s.store));
  }
  Slot& slot(std::uint32_t i) { return chunks_[i >> CHUNK_SHIFT][i & (CHUNK - 1)]; }
  const Slot& slot(std::uint32_t i) const { return chunks_[i >> CHUNK_SHIFT][i & (CHUNK - 1)]; }
  std::uint32_t take_slot() {
    if (free_.empty()) [[unlikely]]
      return new_slot();
    const std::uint32_t i = free_.back();
    free_.pop_back();
    return i;
  }
  std::uint32_t new_slot();
  EventId push(ns_t t, Slot& s, std::uint32_t i);
  EventId grow_and_push(ns_t t, Slot& s, std::uint32_t i);
  void pop_top();
  void remove_key(std::size_t at);
  std::size_t sift_up(std::size_t hole, const Key& k);
  std::size_t sift_down(std::size_t hole, std::size_t n, const Key& k);
  void run_top();
  std::vector<Key> heap_;  // [0, nheap_) in use, the rest spare
  std::size_t nheap_ = 0;
  std::vector<std::unique_ptr<Slot[]>> chunks_;
  std::uint32_t nslots_ = 0;
  std::vector<std::uint32_t> free_;
  ns_t now_ = 0;
  std::uint64_t next_seq_ = 1;
  std::size_t live_ = 0;
  std::uint64_t executed_ = 0;
};

template <typename F>
EventId EventQueue::at(ns_t t, F&& fn) {
  using C = std::decay_t<F>;
  const std::uint32_t i = take_slot();
  Slot& s = slot(i);
  if constexpr (sizeof(C) <= INLINE && alignof(C) <= alignof(std::max_align_t)) {
    if constexpr (std::is_nothrow_constructible_v<C, F&&>) {
      ::new (static_cast<void*>(s.store)) C(std::forward<F>(fn));
    } else {
      try {
        ::new (static_cast<void*>(s.store)) C(std::forward<F>(fn));
      } catch (...) {
        free_.push_back(i);
        throw;
      }
    }
    if constexpr (std::is_trivially_destructible_v<C>) s.drop = nullptr;
    else s.drop = [](Slot& x) { held<C>(x).~C(); };
  } else {
    C* p;
    try {
      p = new C(std::forward<F>(fn));
    } catch (...) {
      free_.push_back(i);
      throw;
    }
    ::new (static_cast<void*>(s.store)) C*(p);
    s.drop = [](Slot& x) { delete &held<C>(x); };
  }
  s.call = [](Slot& x) { held<C>(x)(); };
  return push(t, s, i);
}
}  // namespace twin
