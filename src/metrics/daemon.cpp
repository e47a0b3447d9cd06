/*
 * Keeps and renders the host daemon's counters: accepted connections by route, first-request
 * failures by reason, the byte, session and drop counters of each child, and network bring-ups.
 * Children sit in a name-ordered map that holds at most kMaxChildren entries plus one shared
 * overflow entry. watchSession subscribes to each session's close and keeps that subscription in
 * watches_ under a running id until the close fires and removes it. render takes the live
 * connection and session figures from its caller and appends the shared shell-batch and process
 * metrics.
 */
#include "metrics/daemon.hpp"

#include <boost/beast/http/error.hpp>

#include "metrics/process.hpp"

namespace korlan::metrics {

namespace {
constexpr std::string_view kOverflowChild = "_other";
}  // namespace

// Checks run from most specific to least. The two known error codes come first; then any Beast
// HTTP error, or any error of the project's own category, counts as malformed; everything else
// counts as the connection closing.
HeadFailure classifyHeadFailure(const utils::Error& e) {
  if (e.is(utils::Errc::headTooLarge)) return HeadFailure::headTooLarge;
  if (e.is(utils::Errc::timeout)) return HeadFailure::deadline;
  namespace bhttp = boost::beast::http;
  // Categories are compared rather than codes, so taking the category of one Beast HTTP error
  // matches every error in that category.
  if (e.code().category() == bhttp::make_error_code(bhttp::error::bad_target).category() ||
      e.code().category() == utils::errorCategory())
    return HeadFailure::malformed;
  return HeadFailure::closed;  // the socket ended or failed first
}

void DaemonMetrics::headFailed(const utils::Error& e) {
  // A failed first request is also counted under the rejected route, so the rejected total
  // includes these failures.
  accepted(Route::rejected);
  ++headFailures_[static_cast<std::size_t>(classifyHeadFailure(e))];
}

ChildCounters& DaemonMetrics::child(std::string_view name) {
  if (auto it = children_.find(name); it != children_.end()) return it->second;
  // Once 64 distinct names exist, any new name goes to "_other" while names already present keep
  // their own entries. Names chosen by clients therefore cannot grow the map without bound.
  if (children_.size() >= kMaxChildren) return children_[std::string(kOverflowChild)];
  return children_[std::string(name)];
}

void DaemonMetrics::watchSession(std::string_view name, const std::shared_ptr<fenx::Session>& sess) {
  // Pointers to std::map values stay valid across later inserts, and children_ is never erased
  // from, so the close callback may hold this one.
  ChildCounters* counters = &child(name);  // map entries never move
  ++counters->registered;
  // The id keys the subscription, so the callback can erase its own entry.
  const auto id = nextWatch_++;
  // Captures a raw pointer, so the callback holds no ownership of the session.
  fenx::Session* s = sess.get();  // alive while it runs its own close
  watches_.emplace(id, sess->GetDieCh().onClose([this, id, s, counters] {
    const auto why = s->closeReason();
    // A replaced session counts both as replaced and under its reason in dropped.
    if (why == fenx::CloseReason::replaced) ++counters->replaced;
    ++counters->dropped[static_cast<std::size_t>(why)];
    // Erasing here drops the subscription from inside its own callback, so watches_ holds only
    // sessions that are still open.
    watches_.erase(id);
  }));
}

std::string DaemonMetrics::render(std::size_t activeConnections, std::span<const ChildLive> live) const {
  Exposition out;
  out.family("korlan_connections_accepted_total", "counter",
             "Connections accepted on the daemon socket, by where their first request sent them.");
  for (std::size_t i = 0; i < kRouteNames.size(); ++i)
    out.sample("korlan_connections_accepted_total", {{"route", kRouteNames[i]}}, accepted_[i]);
  out.family("korlan_connections_active", "gauge", "Connections on the daemon socket still open.");
  out.sample("korlan_connections_active", {}, static_cast<std::uint64_t>(activeConnections));
  out.family("korlan_first_request_failures_total", "counter",
             "Connections closed before a complete first request, by reason.");
  for (std::size_t i = 0; i < kHeadFailureNames.size(); ++i)
    out.sample("korlan_first_request_failures_total", {{"reason", kHeadFailureNames[i]}}, headFailures_[i]);

  out.family("korlan_forwarded_bytes_total", "counter", "Bytes forwarded between clients and a child.");
  // Children appear in name order because children_ is a std::map.
  for (const auto& [name, c] : children_) {
    out.sample("korlan_forwarded_bytes_total", {{"child", name}, {"direction", "to_child"}}, c.bytesToChild);
    out.sample("korlan_forwarded_bytes_total", {{"child", name}, {"direction", "from_child"}},
               c.bytesFromChild);
  }
  out.family("korlan_child_sessions_registered_total", "counter", "Child sessions registered.");
  for (const auto& [name, c] : children_)
    out.sample("korlan_child_sessions_registered_total", {{"child", name}}, c.registered);
  out.family("korlan_child_sessions_replaced_total", "counter",
             "Child sessions closed because the child registered again.");
  for (const auto& [name, c] : children_)
    out.sample("korlan_child_sessions_replaced_total", {{"child", name}}, c.replaced);
  out.family("korlan_child_sessions_dropped_total", "counter", "Child sessions that ended, by reason.");
  for (const auto& [name, c] : children_) {
    // The loop starts at index 1, so close reason 0 is never written as a dropped series.
    for (std::size_t i = 1; i < fenx::kCloseReasonCount; ++i)
      out.sample("korlan_child_sessions_dropped_total",
                 {{"child", name}, {"reason", fenx::kCloseReasonNames[i]}}, c.dropped[i]);
  }
  out.family("korlan_child_session_up", "gauge", "Whether the child's registered session is alive.");
  // These gauges come from the caller's snapshot, not from children_, so they list exactly the
  // children passed in.
  for (const auto& c : live)
    out.sample("korlan_child_session_up", {{"child", c.name}}, std::uint64_t{c.alive});
  out.family("korlan_child_streams_active", "gauge", "Streams open in the child's session.");
  for (const auto& c : live)
    out.sample("korlan_child_streams_active", {{"child", c.name}}, static_cast<std::uint64_t>(c.streams));
  out.family("korlan_child_rtt_seconds", "gauge", "Last keep-alive round trip of the child's session.");
  for (const auto& c : live)
    out.sample("korlan_child_rtt_seconds", {{"child", c.name}}, c.rttSeconds);

  bringUps.write(out, "korlan_network_bringups", "Container network bring-ups");
  batches().write(out, "korlan_shell_batches", "Shell batches");
  writeProcess(out);
  return out.text();
}

DaemonMetrics& daemon() {
  static DaemonMetrics metrics;
  return metrics;
}

}  // namespace korlan::metrics
