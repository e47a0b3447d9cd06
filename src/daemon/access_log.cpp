#include "daemon/access_log.hpp"

#include <fmt/format.h>

#include "daemon/debug.hpp"
#include "metrics/daemon.hpp"

namespace korlan::daemon {

ForwardRecord::ForwardRecord(std::string_view child, const conn::FirstRequest& first)
    : child_(child),
      method_(first.method),
      path_(first.path),
      began_(metrics::Clock::now()),
      traffic_(std::make_shared<utils::SpliceTraffic>()) {
  metrics::daemon().accepted(metrics::Route::forward);
  auto& totals = metrics::daemon().child(child);
  traffic_->aToBTotal = &totals.bytesToChild;
  traffic_->bToATotal = &totals.bytesFromChild;
}

ForwardRecord::~ForwardRecord() {
  const double seconds = std::chrono::duration<double>(metrics::Clock::now() - began_).count();
  const std::optional<utils::Error> err =
      traffic_->error ? std::optional<utils::Error>(traffic_->error) : std::nullopt;
  log().Debugln("access child=", fmt::format("{:?}", child_), "method=", method_,
                "path=", fmt::format("{:?}", path_), "toChild=", traffic_->aToB, "fromChild=", traffic_->bToA,
                "duration=", fmt::format("{:.6f}s", seconds), "end=", forwardEndName(*traffic_), "err=", err);
}

std::string_view forwardEndName(const utils::SpliceTraffic& t) {
  if (!t.end) return "no_stream";
  switch (*t.end) {
    case utils::SpliceEnd::aEnded:
      return "client_closed";
    case utils::SpliceEnd::bEnded:
      return "child_closed";
    case utils::SpliceEnd::aFailed:
      return "client_failed";
    case utils::SpliceEnd::bFailed:
      return "child_failed";
  }
  return "no_stream";
}

}  // namespace korlan::daemon
