// The counting side of the metrics: plain integers, touched only on the
// process's one event loop, so a hook costs an increment.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "metrics/exposition.hpp"
#include "utils/error.hpp"

namespace korlan::metrics {

using Clock = std::chrono::steady_clock;

// Buckets for outside steps that take from milliseconds to their 30-second limit.
inline constexpr std::array<double, 10> kStepBuckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

class Histogram {
 public:
  void observe(double seconds);
  // The family's lines for these labels: buckets (cumulative), sum, count.
  void write(Exposition& out, std::string_view name, Labels labels) const;

 private:
  std::array<std::uint64_t, kStepBuckets.size()> buckets_{};  // not cumulative
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

// Something that succeeds or fails and takes time: a bring-up, a batch.
struct TimedOutcomes {
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  Histogram duration;

  void record(bool success, Clock::time_point began);
  // "<prefix>_total{result=...}" and "<prefix>_duration_seconds".
  void write(Exposition& out, std::string_view prefix, std::string_view what) const;
};

// Shell batches, in either role.
TimedOutcomes& batches();
inline void recordBatch(bool ok, Clock::time_point began) {
  batches().record(ok, began);
}

}  // namespace korlan::metrics
