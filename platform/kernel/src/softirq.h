// Softirq vectors beyond the timer's: the network's transmit and receive
// work. A raised vector runs in softirq context at the next point where
// softirqs run (interrupt exit, a preemption point with bottom halves and
// interrupts on, the idle loop), after the timer softirq, in vector order
// as __do_softirq takes them.
#pragma once

namespace kernel {
enum SoftirqVec : unsigned { NET_TX_SOFTIRQ = 2, NET_RX_SOFTIRQ = 3, NR_SOFTIRQS = 10 };
void open_softirq(unsigned nr, void (*action)());
void raise_softirq(unsigned nr);
// Runs the raised vectors (called by the softirq entry, in softirq context).
void run_raised_softirqs();
}  // namespace kernel
