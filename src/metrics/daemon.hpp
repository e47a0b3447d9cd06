// The host daemon's metrics: what the front door took in, what the children
// carried, how their sessions ended, and the network bring-ups.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "fenx/session.hpp"
#include "metrics/counters.hpp"
#include "utils/die.hpp"

namespace korlan::metrics {

enum class Route { api, forward, registration, rejected };
inline constexpr std::array<std::string_view, 4> kRouteNames = {"api", "forward", "registration", "rejected"};

// Why a connection's first request never came whole.
enum class HeadFailure { headTooLarge, deadline, malformed, closed };
inline constexpr std::array<std::string_view, 4> kHeadFailureNames = {"head_too_large", "deadline",
                                                                      "malformed", "closed"};
HeadFailure classifyHeadFailure(const utils::Error& e);

struct ChildCounters {
  std::uint64_t bytesToChild = 0;
  std::uint64_t bytesFromChild = 0;
  std::uint64_t registered = 0;
  std::uint64_t replaced = 0;
  std::array<std::uint64_t, fenx::kCloseReasonCount> dropped{};
};

// A registered child's session as it is now.
struct ChildLive {
  std::string_view name;
  std::size_t streams = 0;
  double rttSeconds = 0;
  bool alive = false;
};

class DaemonMetrics {
 public:
  void accepted(Route r) { ++accepted_[static_cast<std::size_t>(r)]; }
  // A connection whose first request failed: rejected, and why.
  void headFailed(const utils::Error& e);
  // Child names come from clients: past this many, the rest share one entry.
  static constexpr std::size_t kMaxChildren = 64;
  ChildCounters& child(std::string_view name);
  // A child's new session: counted now, and again by reason when it dies.
  void watchSession(std::string_view name, const std::shared_ptr<fenx::Session>& sess);

  TimedOutcomes bringUps;

  std::string render(std::size_t activeConnections, std::span<const ChildLive> live) const;

 private:
  std::array<std::uint64_t, kRouteNames.size()> accepted_{};
  std::array<std::uint64_t, kHeadFailureNames.size()> headFailures_{};
  std::map<std::string, ChildCounters, std::less<>> children_;
  std::map<std::uint64_t, utils::DieSignal::Subscription> watches_;
  std::uint64_t nextWatch_ = 0;
};

DaemonMetrics& daemon();

}  // namespace korlan::metrics
