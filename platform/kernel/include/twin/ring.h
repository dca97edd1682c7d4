// A first-in first-out ring of slots, the one ring type of the twin (the
// FPGA ports' receive FIFOs, the transmit queues and backlog of the network
// layer, the link partner's queue and its record of recent frames).
//
// A slot keeps what it held when its element leaves: push_back() hands the
// slot back as it is, so an element with buffers of its own (a frame) is
// filled in place and reuses the buffers of the one that had the slot
// before; a queue that fills and drains allocates nothing once it has
// grown. When full, a ring either grows (twice the slots, the elements in
// order, their slots' contents moved along) or drops its oldest element to
// make room, as it was made.
#pragma once
#include <cstddef>
#include <utility>
#include <vector>

namespace twin {

template <typename T>
class Ring {
 public:
  enum class WhenFull { Grow, DropOldest };

  // Grow: `capacity` slots from the first push on, doubling when full.
  // DropOldest: `capacity` slots (at least 1) from now on, never more.
  explicit Ring(std::size_t capacity = 8, WhenFull when_full = WhenFull::Grow)
      : initial_(capacity ? capacity : 1), when_full_(when_full) {
    if (when_full_ == WhenFull::DropOldest) slots_.resize(initial_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return when_full_ == WhenFull::DropOldest ? slots_.size() : 0; }
  bool full() const { return size_ == slots_.size(); }

  // Elements from the oldest (0) on; i < size().
  T& operator[](std::size_t i) { return slots_[wrap(head_ + i)]; }
  const T& operator[](std::size_t i) const { return slots_[wrap(head_ + i)]; }
  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  // The slot that the k-th push_back() from now (k >= 1, no pop between)
  // will hand out, while the ring has room for it without growing; null
  // otherwise. For a caller that wants that slot in the cache before it
  // fills it.
  const T* spare(std::size_t k) const {
    return size_ + k <= slots_.size() ? &slots_[wrap(head_ + size_ + k - 1)] : nullptr;
  }
  // The slot of a new newest element, holding what it last held.
  T& push_back() {
    if (full()) make_room();
    ++size_;
    return back();
  }
  void push_back(const T& v) { push_back() = v; }
  // The slot of a new oldest element (a ring that grows: one put back).
  T& push_front() {
    if (full()) make_room();
    head_ = head_ == 0 ? slots_.size() - 1 : head_ - 1;
    ++size_;
    return front();
  }
  void push_front(const T& v) { push_front() = v; }
  // Takes the oldest element out; returns its slot, which holds it until
  // the next push. A ring left empty starts again at its first slot, so
  // that a queue that fills and drains keeps using the same few slots (and
  // their buffers) rather than every slot it ever grew to in turn.
  T& pop_front() {
    T& slot = slots_[head_];
    head_ = --size_ == 0 ? 0 : wrap(head_ + 1);
    return slot;
  }
  void clear() { head_ = size_ = 0; }
  // Takes out the elements for which drop(element) is true; the others keep
  // their order.
  template <typename F>
  void remove_if(F drop) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      T& e = (*this)[i];
      if (drop(e)) continue;
      if (kept != i) std::swap((*this)[kept], e);
      ++kept;
    }
    size_ = kept;
  }

 private:
  std::size_t wrap(std::size_t i) const { return i >= slots_.size() ? i - slots_.size() : i; }
  void make_room() {
    if (when_full_ == WhenFull::DropOldest) {
      pop_front();
      return;
    }
    std::vector<T> grown(slots_.empty() ? initial_ : 2 * slots_.size());
    for (std::size_t i = 0; i < size_; ++i) std::swap(grown[i], (*this)[i]);
    slots_.swap(grown);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0, size_ = 0;
  std::size_t initial_;
  WhenFull when_full_;
};

}  // namespace twin
