// Softirq vectors beyond the timer's: the network's transmit and receive
// work. A raised vector runs in softirq context at the next point where
// softirqs run (interrupt exit, a preemption point with bottom halves and
// interrupts on, the idle loop), after the timer softirq, in vector order
// as __do_softirq takes them.
#pragma once
#include "impl.h"

#include <array>

namespace kernel {
enum SoftirqVec : unsigned { NET_TX_SOFTIRQ = 2, NET_RX_SOFTIRQ = 3, NR_SOFTIRQS = 10 };
void open_softirq(unsigned nr, void (*action)());
// Runs the raised vectors (called by the softirq entry, in softirq context).
void run_raised_softirqs();

struct SoftirqState {
  std::array<void (*)(), NR_SOFTIRQS> action{};
  unsigned pending = 0;
};
inline SoftirqState& sirq() { return state<SoftirqState>(); }

// Inline: the network code raises a vector for every frame.
inline void raise_softirq(unsigned nr) {
  if (nr >= NR_SOFTIRQS) return;
  sirq().pending |= 1u << nr;
  auto& I = KI();
  I.softirq_pending = true;
  update_preempt_hint(I);
}
}  // namespace kernel
