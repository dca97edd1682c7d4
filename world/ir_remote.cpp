// The infra-red remote (see ir_remote.h).
#include "ir_remote.h"

#include <algorithm>

namespace world {

using hw::s3c6410::Port;

namespace {
constexpr std::size_t HISTORY_MAX = 1u << 16;
}

IrRemote::IrRemote(twin::Kernel& k, hw::s3c6410::Gpio& gpio, IrRemoteOptions opts) : k_(k), gpio_(gpio), opts_(opts) {
  drive(true);
}

IrRemote::~IrRemote() {
  if (armed_) k_.events().cancel(armed_);
}

void IrRemote::drive(bool level) { gpio_.drive(Port::M, PIN, level); }

twin::ns_t IrRemote::busy_until() const { return std::max(light_end_, k_.now()); }

bool IrRemote::play(std::span<const std::uint32_t> us, std::uint32_t carrier_hz) {
  if (us.empty() || us.size() > DURATIONS_MAX || codes_ >= CODES_MAX || carrier_hz == 0) return false;
  for (std::uint32_t d : us)
    if (d == 0 || d > DURATION_US_MAX) return false;
  // The delays in periods of this code's carrier.
  auto scaled = [carrier_hz](twin::ns_t ns) { return ns * twin::ns_t(CARRIER_HZ) / twin::ns_t(carrier_hz); };
  const twin::ns_t on_delay = scaled(opts_.mark_start_delay_ns), off_delay = scaled(opts_.mark_end_delay_ns);
  const twin::ns_t jitter = scaled(opts_.jitter_ns_max);

  // The light's edges on an exact time line; each pin edge follows its light
  // edge by the receiver's delay for that direction.
  twin::ns_t light = busy_until();
  auto push = [this, jitter](twin::ns_t t, bool level) {
    t += k_.chaos_jitter(jitter);
    t = std::max({t, last_pin_t_ + 1, k_.now()});
    last_pin_t_ = t;
    pending_.push_back({t, level, false, {}});
  };
  push(light + on_delay, false);
  for (std::size_t i = 0; i < us.size(); ++i) {
    light += twin::ns_t(us[i]) * 1000;
    const bool mark = i % 2 == 0;
    if (mark) push(light + off_delay, true);
    else if (i + 1 < us.size()) push(light + on_delay, false);
  }
  pending_.back().code_end = true;
  light_end_ = light;
  ++codes_;
  arm();
  return true;
}

void IrRemote::arm() {
  if (armed_ || pending_.empty()) return;
  armed_ = k_.events().at(pending_.front().t, [this] {
    armed_ = {};
    fire();
  });
}

void IrRemote::fire() {
  const Pending e = pending_.front();
  pending_.pop_front();
  if (e.code_end) --codes_;
  if (history_.size() >= HISTORY_MAX) history_.erase(history_.begin(), history_.begin() + HISTORY_MAX / 2);
  history_.push_back({e.t, e.level});
  drive(e.level);
  arm();
}

void IrRemote::cancel() {
  if (armed_) k_.events().cancel(armed_);
  armed_ = {};
  pending_.clear();
  codes_ = 0;
  light_end_ = k_.now();
  last_pin_t_ = std::min(last_pin_t_, k_.now());
  drive(true);
}

}  // namespace world
