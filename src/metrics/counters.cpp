/*
 * Implements the histogram and the success and failure counters that carry a duration. Histogram
 * keeps a count per bucket and makes the counts cumulative only when it writes them. TimedOutcomes
 * counts each result and feeds its elapsed seconds into the histogram. batches() holds the one
 * process-wide instance for shell batches.
 */
#include "metrics/counters.hpp"

#include <fmt/format.h>

#include <limits>

namespace korlan::metrics {

void Histogram::observe(double seconds) {
  ++count_;
  sum_ += seconds;
  for (std::size_t i = 0; i < kStepBuckets.size(); ++i) {
    // A value is counted in the first bucket whose bound it does not exceed. A value above 30,
    // such as 45 s, lands in no bucket and shows only in count and sum.
    if (seconds <= kStepBuckets[i]) {
      ++buckets_[i];
      return;
    }
  }
}

void Histogram::write(Exposition& out, std::string_view name, Labels labels) const {
  const std::string bucket = fmt::format("{}_bucket", name);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kStepBuckets.size(); ++i) {
    // The running sum makes each "le" line count every value at or below its bound: observations
    // of 0.02 and 0.3 give le=0.05 → 1 and le=0.5 → 2.
    cumulative += buckets_[i];
    const std::string le = fmt::format("{}", kStepBuckets[i]);
    out.sample(bucket, labels, Label{"le", le}, cumulative);
  }
  // +Inf equals the total count, which includes the values above the last bound.
  out.sample(bucket, labels, Label{"le", "+Inf"}, count_);
  out.sample(fmt::format("{}_sum", name), labels, sum_);
  out.sample(fmt::format("{}_count", name), labels, count_);
}

void TimedOutcomes::record(bool success, Clock::time_point began) {
  ++(success ? ok : failed);
  // Elapsed seconds from began to now, on the steady clock.
  duration.observe(std::chrono::duration<double>(Clock::now() - began).count());
}

void TimedOutcomes::write(Exposition& out, std::string_view prefix, std::string_view what) const {
  const std::string total = fmt::format("{}_total", prefix);
  out.family(total, "counter", fmt::format("{} by result.", what));
  out.sample(total, {{"result", "ok"}}, ok);
  out.sample(total, {{"result", "failed"}}, failed);
  const std::string seconds = fmt::format("{}_duration_seconds", prefix);
  out.family(seconds, "histogram", fmt::format("How long {} took.", what));
  duration.write(out, seconds, {});
}

TimedOutcomes& batches() {
  static TimedOutcomes counts;
  return counts;
}

}  // namespace korlan::metrics
