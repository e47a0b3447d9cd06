/*
 * Renders the agent's counters in the text exposition format. Each family gets its HELP and TYPE
 * header once, followed by its samples, and then the shared shell-batch counters and the process
 * metrics are appended. The counters live in one function-local static reached through agent(), so
 * every caller updates the same instance.
 */
#include "metrics/agent.hpp"

#include "metrics/process.hpp"

namespace korlan::metrics {

namespace {

// Both result labels are written even when they are zero, so a scrape always sees the two series.
void writeOkFailed(Exposition& out, std::string_view name, std::string_view help, const OkFailed& c) {
  out.family(name, "counter", help);
  out.sample(name, {{"result", "ok"}}, c.ok);
  out.sample(name, {{"result", "failed"}}, c.failed);
}

}  // namespace

std::string AgentMetrics::render(bool sessionUp) const {
  Exposition out;
  writeOkFailed(out, "korlan_agent_registrations_total",
                "Registration attempts with the host daemon, by result.", registrations);
  out.family("korlan_agent_sessions_total", "counter", "Sessions with the host daemon started.");
  out.sample("korlan_agent_sessions_total", {}, sessions);
  out.family("korlan_agent_session_up", "gauge",
             "Whether the agent has a live session with the host daemon.");
  // The bool becomes a gauge value of 0 or 1.
  out.sample("korlan_agent_session_up", {}, std::uint64_t{sessionUp});
  writeOkFailed(out, "korlan_agent_startup_notifications_total",
                "Startup notifications to the host daemon, by result.", notifications);
  out.family("korlan_agent_provisioning_steps_total", "counter",
             "Provisioning steps run, by step and result.");
  // Steps are indexed by their position in kStepNames, which follows the order of the Step enum.
  // Each step yields an ok sample and a failed sample: ten samples for the five steps.
  for (std::size_t i = 0; i < kStepNames.size(); ++i) {
    out.sample("korlan_agent_provisioning_steps_total", {{"step", kStepNames[i]}, {"result", "ok"}},
               steps[i].ok);
    out.sample("korlan_agent_provisioning_steps_total", {{"step", kStepNames[i]}, {"result", "failed"}},
               steps[i].failed);
  }
  batches().write(out, "korlan_shell_batches", "Shell batches");
  writeProcess(out);
  return out.text();
}

AgentMetrics& agent() {
  static AgentMetrics metrics;
  return metrics;
}

}  // namespace korlan::metrics
