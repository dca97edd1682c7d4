#include "world/ir/code.h"

#include <algorithm>
#include <cstdio>

namespace world::ir {

std::uint64_t Code::total_us() const {
  std::uint64_t t = 0;
  for (std::uint32_t d : us) t += d;
  return t;
}

std::optional<Error> validate(const Code& code) {
  if (code.us.size() > MAX_DURATIONS)
    return error("the code has " + std::to_string(code.us.size()) + " durations, more than the " +
                 std::to_string(MAX_DURATIONS) + " allowed");
  for (std::size_t i = 0; i < code.us.size(); ++i)
    if (code.us[i] > MAX_DURATION_US)
      return error("duration " + std::to_string(i) + " (" + std::to_string(code.us[i]) + " us) is longer than the " +
                   std::to_string(MAX_DURATION_US) + " us allowed");
  if (code.carrier_hz && (*code.carrier_hz < MIN_CARRIER_HZ || *code.carrier_hz > MAX_CARRIER_HZ))
    return error("carrier " + std::to_string(*code.carrier_hz) + " Hz is outside " + std::to_string(MIN_CARRIER_HZ) +
                 " to " + std::to_string(MAX_CARRIER_HZ) + " Hz");
  return std::nullopt;
}

Result<std::uint32_t> us_to_counts(std::uint32_t us) {
  if (us > MAX_MODULE_US)
    return error(std::to_string(us) + " us does not fit the module's 24-bit count (at most " +
                 std::to_string(MAX_MODULE_US) + " us)");
  return us * COUNTS_PER_US;
}

// ------------------------------------------------------------------ edges --

std::vector<Edge> edges(const Code& code, std::int64_t t0_ns) {
  std::vector<Edge> out;
  out.reserve(code.us.size() + 1);
  std::int64_t t = t0_ns;
  for (std::size_t i = 0; i < code.us.size(); ++i) {
    out.push_back({t, Code::is_mark(i)});
    t += std::int64_t{code.us[i]} * 1000;
  }
  if (!code.us.empty()) out.push_back({t, code.us.size() % 2 == 0});
  return out;
}

Result<Code> from_edges(std::span<const Edge> e) {
  Code code;
  if (e.empty()) return code;
  if (e.size() - 1 > MAX_DURATIONS)
    return error(std::to_string(e.size()) + " edges make more than the " + std::to_string(MAX_DURATIONS) +
                 " durations allowed");
  if (!e[0].mark) return error("edge 0 is to space: a code starts with a mark");
  auto round_us = [&](std::int64_t t) { return (t - e[0].t_ns + 500) / 1000; };
  for (std::size_t k = 1; k < e.size(); ++k) {
    if (e[k].mark == e[k - 1].mark)
      return error("edge " + std::to_string(k) + " repeats the level of edge " + std::to_string(k - 1));
    if (e[k].t_ns < e[k - 1].t_ns)
      return error("edge " + std::to_string(k) + " comes before edge " + std::to_string(k - 1));
    const std::int64_t d = round_us(e[k].t_ns) - round_us(e[k - 1].t_ns);
    if (d > MAX_DURATION_US)
      return error("duration " + std::to_string(k - 1) + " (" + std::to_string(d) + " us) is longer than the " +
                   std::to_string(MAX_DURATION_US) + " us allowed");
    code.us.push_back(static_cast<std::uint32_t>(d));
  }
  if (e.back().mark) return error("the last edge is to mark: the code's last mark has no end");
  return code;
}

void CodeRecorder::edge(std::int64_t t_ns, bool mark) {
  if (mark == mark_) return;
  mark_ = mark;
  if (!mark && edges_.empty()) return;
  if (mark && !edges_.empty() && t_ns - edges_.back().t_ns >= gap_ns_) {
    // The previous code has ended without a take() in between: keep its
    // edges aside by finishing it here.
    pending_.push_back(finish());
  }
  if (full_) {
    ++dropped_;
    return;
  }
  if (edges_.size() == MAX_DURATIONS + 1) {
    // Full: end the code on its last complete mark.
    full_ = true;
    if (edges_.back().mark) {
      edges_.pop_back();
      ++dropped_;
    }
    ++dropped_;
    return;
  }
  edges_.push_back({t_ns, mark});
}

Code CodeRecorder::finish() {
  if (!edges_.empty() && edges_.back().mark) edges_.pop_back();
  Result<Code> r = from_edges(edges_);
  edges_.clear();
  full_ = false;
  return r ? std::move(r).value() : Code{};
}

std::optional<Code> CodeRecorder::take(std::int64_t now_ns) {
  if (!pending_.empty()) {
    Code c = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return c;
  }
  if (edges_.empty() || mark_ || now_ns - edges_.back().t_ns < gap_ns_) return std::nullopt;
  return finish();
}

std::optional<Code> CodeRecorder::so_far(const std::vector<Edge>& more) const {
  std::vector<Edge> edges = edges_;
  if (!edges.empty() && edges.back().mark) edges.pop_back();
  edges.insert(edges.end(), more.begin(), more.end());
  if (edges.size() < 2) return std::nullopt;
  Result<Code> r = from_edges(edges);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

// -------------------------------------------------------------- compare --

bool within_tolerance(std::uint32_t learnt_us, std::uint32_t reference_us) {
  const std::uint64_t diff = learnt_us > reference_us ? learnt_us - reference_us : reference_us - learnt_us;
  return diff <= 100 || diff * 10 <= std::uint64_t{reference_us} * 3;
}

Comparison compare(const Code& learnt, const Code& reference) {
  Comparison c;
  c.learnt_durations = learnt.us.size();
  c.reference_durations = reference.us.size();
  std::size_t n_learnt = learnt.us.size(), n_ref = reference.us.size();
  // A lead-out: one final space that the other code does not have.
  if (n_learnt == n_ref + 1 && n_learnt % 2 == 0) {
    --n_learnt;
    c.lead_out_ignored = true;
  } else if (n_ref == n_learnt + 1 && n_ref % 2 == 0) {
    --n_ref;
    c.lead_out_ignored = true;
  }
  c.compared = std::min(n_learnt, n_ref);
  auto add = [&](Difference d) {
    if (c.differences.size() < Comparison::MAX_DIFFERENCES) c.differences.push_back(d);
    else ++c.more_differences;
  };
  for (std::size_t i = 0; i < c.compared; ++i)
    if (!within_tolerance(learnt.us[i], reference.us[i])) {
      ++c.mismatched;
      add({i, learnt.us[i], reference.us[i]});
    }
  for (std::size_t i = c.compared; i < n_learnt; ++i) add({i, learnt.us[i], std::nullopt});
  for (std::size_t i = c.compared; i < n_ref; ++i) add({i, std::nullopt, reference.us[i]});
  return c;
}

std::string Comparison::report() const {
  std::string s;
  char line[160];
  for (const Difference& d : differences) {
    const char* kind = Code::is_mark(d.index) ? "mark" : "space";
    if (d.learnt && d.reference) {
      const long long diff = static_cast<long long>(*d.learnt) - static_cast<long long>(*d.reference);
      std::snprintf(line, sizeof line, "duration %zu (%s): learnt %u us, reference %u us, off by %+lld us (%+.0f %%)\n",
                    d.index, kind, *d.learnt, *d.reference, diff,
                    *d.reference ? 100.0 * static_cast<double>(diff) / *d.reference : 100.0);
    } else if (d.learnt) {
      std::snprintf(line, sizeof line, "duration %zu (%s): learnt %u us, not in the reference\n", d.index, kind,
                    *d.learnt);
    } else {
      std::snprintf(line, sizeof line, "duration %zu (%s): reference %u us, not in the learnt code\n", d.index, kind,
                    *d.reference);
    }
    s += line;
  }
  if (more_differences) s += "... and " + std::to_string(more_differences) + " more differences\n";
  if (same()) {
    std::snprintf(line, sizeof line, "same: %zu durations within 100 us or 30 %%%s\n", compared,
                  lead_out_ignored ? " (a lead-out space of one code left out)" : "");
  } else {
    std::snprintf(line, sizeof line,
                  "different: %zu of %zu durations compared differ; learnt %zu, reference %zu durations\n", mismatched,
                  compared, learnt_durations, reference_durations);
  }
  s += line;
  return s;
}

std::string describe(const Code& code, std::size_t max_durations) {
  std::string s;
  for (std::size_t i = 0; i < code.us.size() && i < max_durations; ++i) {
    if (i) s += ", ";
    s += Code::is_mark(i) ? "mark " : "space ";
    s += std::to_string(code.us[i]);
  }
  if (code.us.size() > max_durations) s += ", ... (" + std::to_string(code.us.size()) + " durations)";
  if (code.us.empty()) s = "(empty code)";
  return s;
}

}  // namespace world::ir
