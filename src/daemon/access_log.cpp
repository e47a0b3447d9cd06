/*
 * Keeps one forwarded connection's account: the constructor counts the accept and points the byte
 * totals at the child's counters, and the Line and traffic account exist only if debug was on at
 * that moment. The destructor logs only when they exist, and forwardEndName names the ending.
 */
#include "daemon/access_log.hpp"

#include <fmt/format.h>

#include "daemon/debug.hpp"
#include "metrics/daemon.hpp"

namespace korlan::daemon {

// Debug is checked once, here, so turning it on later never logs connections already being
// forwarded.
ForwardRecord::ForwardRecord(std::string_view child, const conn::FirstRequest& first) {
  metrics::daemon().accepted(metrics::Route::forward);
  auto& counters = metrics::daemon().child(child);
  // First the client-to-child counter, then the child-to-client one, matching the splice's a and
  // b.
  totals_ = {&counters.bytesToChild, &counters.bytesFromChild};
  if (log().ShouldDebug("korlan")) {
    line_.reset(new Line{metrics::Clock::now(), std::string(child), first.method, first.path});
    traffic_ = std::make_shared<conn::SpliceTraffic>();
  }
}

ForwardRecord::~ForwardRecord() {
  if (!line_) return;
  // Duration since construction, printed with six decimals: 1.5 s reads "1.500000s".
  const double seconds = std::chrono::duration<double>(metrics::Clock::now() - line_->began).count();
  const std::optional<utils::Error> err =
      traffic_->error ? std::optional<utils::Error>(traffic_->error) : std::nullopt;
  // The {:?} format quotes and escapes child and path, so spaces or control characters in them
  // cannot split the line's fields.
  log().Debugln("access child=", fmt::format("{:?}", line_->child), "method=", line_->method,
                "path=", fmt::format("{:?}", line_->path), "toChild=", traffic_->aToB,
                "fromChild=", traffic_->bToA, "duration=", fmt::format("{:.6f}s", seconds),
                "end=", forwardEndName(*traffic_), "err=", err);
}

std::string_view forwardEndName(const conn::SpliceTraffic& t) {
  if (!t.end) return "no_stream";
  switch (*t.end) {
    case conn::SpliceEnd::aEnded:
      return "client_closed";
    case conn::SpliceEnd::bEnded:
      return "child_closed";
    case conn::SpliceEnd::aFailed:
      return "client_failed";
    case conn::SpliceEnd::bFailed:
      return "child_failed";
  }
  // A value outside the four enumerators reads like no recorded end.
  return "no_stream";
}

}  // namespace korlan::daemon
