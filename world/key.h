// The board's reset key, wired to pad GPN2 of the SoC.
//
// The key drives the pad high while it is pressed and low while it is
// released (the pad is always driven: there is no floating state). The key
// is mechanical: press(), release() and hold() change its mechanical state
// at once, and the pad follows either at once (clean edges, the default) or
// after a burst of contact bounce.
//
// Bounce. With a bounce duration B > 0, an edge at time t to level L goes
// like this: the pad takes L at t; then the contact chatters, reversing and
// coming back 1 to 3 times (drawn from the board's seeded generator), with
// every change at a time drawn uniformly in (t, t + B); at t + B the pad is
// at L for good. Each chatter burst is therefore a sequence of an even
// number of changes that ends at the new level, and the same seed gives the
// same bursts. A new edge cancels what is left of the previous burst, so a
// press shorter than B ends cleanly at the release.
//
// Time. All changes are events on the board's event queue; the key must be
// destroyed before the kernel whose queue it uses (its destructor cancels
// its events). Call it from the thread that owns the board.
#pragma once
#include <hw/s3c6410/gpio.h>
#include <twin/events.h>
#include <twin/kernel.h>
#include <twin/time.h>

#include <vector>

namespace world {

// The reset key on GPN2: the pad is driven high while the key is pressed,
// low when released; optional contact bounce on each edge.
class ResetKey {
 public:
  static constexpr unsigned PIN = 2;          // GPN2
  static constexpr unsigned BOUNCES_MAX = 3;  // reversals per edge, at most

  ResetKey(twin::Kernel& k, hw::s3c6410::Gpio& gpio);
  ~ResetKey();
  ResetKey(const ResetKey&) = delete;
  ResetKey& operator=(const ResetKey&) = delete;

  void press();  // from now on
  void release();
  void hold(twin::ns_t duration);        // press now, release after `duration`
  void set_bounce(twin::ns_t duration);  // 0: clean edges (default)
  twin::ns_t bounce() const { return bounce_; }
  bool pressed() const { return pressed_; }  // the key's mechanical state

 private:
  void edge(bool level);  // the mechanical state changes to `level`
  void drive(bool level);
  void cancel_burst();
  void cancel_release();

  twin::Kernel& k_;
  hw::s3c6410::Gpio& gpio_;
  bool pressed_ = false;
  twin::ns_t bounce_ = 0;
  std::vector<twin::EventId> burst_;  // pending chatter of the last edge
  twin::EventId release_;             // the end of a hold()
};

}  // namespace world
