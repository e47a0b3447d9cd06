// The container agent's metrics: its registrations and sessions, its startup
// notifications and the provisioning steps that follow them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/counters.hpp"

namespace korlan::metrics {

enum class Step { webConsole, bridge, libvirtdStart, defaultPool, defaultNetworks };
inline constexpr std::array<std::string_view, 5> kStepNames = {"web_console", "bridge", "libvirtd_start",
                                                               "default_pool", "default_networks"};

struct OkFailed {
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  void record(bool success) { ++(success ? ok : failed); }
};

struct AgentMetrics {
  OkFailed registrations;
  OkFailed notifications;
  std::uint64_t sessions = 0;  // sessions started
  std::array<OkFailed, kStepNames.size()> steps{};

  void step(Step s, bool success) { steps[static_cast<std::size_t>(s)].record(success); }
  std::string render(bool sessionUp) const;
};

AgentMetrics& agent();

}  // namespace korlan::metrics
