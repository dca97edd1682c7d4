// Instruments on the IR output ports (see ir_observer.h).
#include "ir_observer.h"

#include <hw/fpga/ir.h>

namespace world {

IrObserver::IrObserver(twin::Kernel& k, unsigned port) : k_(k), port_(port) {}

IrObserver::~IrObserver() {
  if (end_check_) k_.events().cancel(end_check_);
  if (envelope_low_) k_.events().cancel(envelope_low_);
}

void IrObserver::keep(const Segment& s) {
  if (segments_.size() >= SEGMENTS_MAX) {
    ++dropped_;
    return;
  }
  segments_.push_back(s);
}

void IrObserver::set_envelope(bool level) {
  if (level == envelope_) return;
  envelope_ = level;
  if (envelope_fn_) envelope_fn_(level);
}

void IrObserver::light(bool on) {
  if (on == on_) return;
  on_ = on;
  const twin::ns_t t = k_.now();
  if (on) {
    if (!in_burst_) {
      // A pause inside a code; a longer silence separates codes.
      if (prev_end_ >= 0 && t - prev_end_ < CODE_GAP_NS) keep({false, prev_end_, t - prev_end_});
      if (last_edge_ < 0 || t - last_edge_ >= CODE_GAP_NS) code_starts_.push_back(t);
      recorder_.edge(t, true);
      last_edge_ = t;
      collect_codes(t);
      in_burst_ = true;
      first_rise_ = t;
      cycles_ = 0;
      lit_ns_ = 0;
      envelope_low_ = k_.events().at(t + BURST_GAP_NS, [this] {
        envelope_low_ = {};
        set_envelope(false);
      });
    }
    ++cycles_;
    last_rise_ = t;
    lit_at_last_rise_ = lit_ns_;
    lit_since_ = t;
    return;
  }
  lit_ns_ += t - lit_since_;
  last_fall_ = t;
  // One event per gap at most: it looks at the last fall when it comes.
  if (!end_check_)
    end_check_ = k_.events().at(t + BURST_GAP_NS, [this] {
      end_check_ = {};
      check_end();
    });
}

void IrObserver::check_end() {
  const twin::ns_t now = k_.now();
  const twin::ns_t due = on_ ? now + BURST_GAP_NS : last_fall_ + BURST_GAP_NS;
  if (due > now) {
    end_check_ = k_.events().at(due, [this] {
      end_check_ = {};
      check_end();
    });
    return;
  }
  finish_burst();
}

void IrObserver::finish_burst() {
  Segment s{true, first_rise_, last_fall_ - first_rise_, cycles_};
  if (cycles_ >= 2 && last_rise_ > first_rise_) {
    const double period = double(last_rise_ - first_rise_) / double(cycles_ - 1);
    s.carrier_hz = 1e9 / period;
    // Complete cycles only: the burst's last step may be cut short.
    s.duty = double(lit_at_last_rise_) / double(last_rise_ - first_rise_);
  }
  keep(s);
  ++bursts_;
  recorder_.edge(last_fall_, false);
  last_edge_ = last_fall_;
  prev_end_ = last_fall_;
  in_burst_ = false;
  if (envelope_low_) {  // a burst shorter than the gap: the envelope still shows it
    k_.events().cancel(envelope_low_);
    envelope_low_ = {};
    set_envelope(false);
  }
  set_envelope(true);
}

void IrObserver::collect_codes(twin::ns_t now) {
  while (auto c = recorder_.take(now)) {
    const twin::ns_t start = code_starts_.empty() ? 0 : code_starts_.front();
    if (!code_starts_.empty()) code_starts_.pop_front();
    if (c->us.empty()) continue;
    if (codes_.size() >= CODES_MAX) {
      ++dropped_;
      continue;
    }
    SeenCode seen{start, std::move(*c), std::nullopt, {}};
    auto m = world::ir::decode(seen.code);
    if (m) seen.message = *m;
    else seen.why = m.error().text();
    if (code_fn_) code_fn_(seen);
    codes_.push_back(std::move(seen));
  }
}

IrObserver::Report IrObserver::take() {
  collect_codes(k_.now());
  Report r;
  r.segments.swap(segments_);
  r.codes.swap(codes_);
  return r;
}

IrObservers::IrObservers(twin::Kernel& k, hw::fpga::IrPorts& ports) {
  for (unsigned n = 0; n < PORTS; ++n) obs_[n] = std::make_unique<IrObserver>(k, n + 1);
  ports.watch([this](unsigned port, bool level) {
    if (port >= 1 && port <= PORTS) obs_[port - 1]->light(level);
  });
}

}  // namespace world
