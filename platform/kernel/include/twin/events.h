// The event queue of one board: ordered by (time, insertion sequence), so
// events due at the same time run in the order they were scheduled. The
// clock jumps from event to event.
#pragma once
#include <twin/time.h>
#include <cstdint>
#include <functional>
#include <vector>

namespace twin {
struct EventId {
  std::uint64_t seq = 0;
  explicit operator bool() const { return seq != 0; }
};

class EventQueue {
 public:
  using Fn = std::function<void()>;
  ns_t now() const { return now_; }
  // Schedules fn at absolute time t (>= now). Runs with the simulated CPU
  // held, in the context of whoever advances the clock (the idle loop, or a
  // task spinning in udelay).
  EventId at(ns_t t, Fn fn);
  EventId after(ns_t dt, Fn fn) { return at(now_ + dt, std::move(fn)); }
  bool cancel(EventId id);
  bool pending(EventId id) const;
  // Time of the earliest live event, or -1.
  ns_t next_time();
  // Pops and runs the earliest event if it is due at or before `limit`;
  // advances the clock to its time. Returns false when none is due.
  bool run_next(ns_t limit);
  // Moves the clock forward without running events (callers make sure no
  // event is skipped).
  void advance_to(ns_t t) { if (t > now_) now_ = t; }
  std::size_t size() const { return live_; }
  std::uint64_t executed() const { return executed_; }

 private:
  // Event records live in slots; the heap orders (time, seq) keys naming a
  // slot and its generation, so a cancelled or finished event's id goes
  // stale without searching the heap.
  struct Slot {
    Fn fn;
    std::uint32_t gen = 0;
    bool live = false;
  };
  struct Key {
    ns_t t;
    std::uint64_t seq;
    std::uint32_t slot;
    std::uint32_t gen;
  };
  struct Later {
    bool operator()(const Key& a, const Key& b) const {
      return a.t != b.t ? a.t > b.t : a.seq > b.seq;
    }
  };
  void drop_dead_top();
  std::vector<Key> heap_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  ns_t now_ = 0;
  std::uint64_t next_seq_ = 1;
  std::size_t live_ = 0;
  std::uint64_t executed_ = 0;
};
}  // namespace twin
