// The reset key (see key.h).
#include "key.h"

#include <algorithm>
#include <cassert>

namespace world {

using hw::s3c6410::Port;

ResetKey::ResetKey(twin::Kernel& k, hw::s3c6410::Gpio& gpio) : k_(k), gpio_(gpio) { drive(false); }

ResetKey::~ResetKey() {
  cancel_burst();
  cancel_release();
}

void ResetKey::press() {
  cancel_release();
  if (!pressed_) edge(true);
}

void ResetKey::release() {
  cancel_release();
  if (pressed_) edge(false);
}

void ResetKey::hold(twin::ns_t duration) {
  if (duration < 0) duration = 0;
  press();
  release_ = k_.events().after(duration, [this] {
    release_ = {};
    if (pressed_) edge(false);
  });
}

void ResetKey::set_bounce(twin::ns_t duration) { bounce_ = duration > 0 ? duration : 0; }

void ResetKey::edge(bool level) {
  cancel_burst();
  pressed_ = level;
  drive(level);
  if (bounce_ <= 0) return;

  // 1 to BOUNCES_MAX reversals, each a change away from the new level and
  // one back: an even number of changes at sorted times inside the window.
  auto& rng = k_.rng();
  const unsigned reversals = 1 + unsigned(rng() % BOUNCES_MAX);
  std::vector<twin::ns_t> times(2 * reversals);
  for (auto& t : times) t = 1 + twin::ns_t(rng() % std::uint64_t(bounce_));
  std::sort(times.begin(), times.end());
  const twin::ns_t t0 = k_.now();
  bool away = true;
  for (twin::ns_t t : times) {
    const bool l = away ? !level : level;
    burst_.push_back(k_.events().at(t0 + t, [this, l] { drive(l); }));
    away = !away;
  }
  assert(away);  // an even number of changes: the burst ends at the new level
  burst_.push_back(k_.events().at(t0 + bounce_, [this, level] {
    burst_.clear();
    drive(level);
  }));
}

void ResetKey::drive(bool level) { gpio_.drive(Port::N, PIN, level); }

void ResetKey::cancel_burst() {
  for (auto id : burst_) k_.events().cancel(id);
  burst_.clear();
}

void ResetKey::cancel_release() {
  if (release_) k_.events().cancel(release_);
  release_ = {};
}

}  // namespace world
