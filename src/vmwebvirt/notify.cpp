// The startup notification: what the container has, the daemon's wiring, and
// the provisioning that follows.
#include <net/if.h>

#include "metrics/agent.hpp"
#include "models/records.hpp"
#include "utils/batch_command.hpp"
#include "utils/sleep.hpp"
#include "vmwebvirt/debug.hpp"
#include "vmwebvirt/devices.hpp"
#include "vmwebvirt/vm_webvirt.hpp"

namespace korlan::vmwebvirt {

namespace {

bool hasLink(const char* name) {
  return ::if_nametoindex(name) != 0;
}

}  // namespace

asio::awaitable<void> VmWebVirt::notifyToDaemonLoop() {
  // Holds the agent alive across the sleeps, since the loop runs detached from Start.
  auto self = shared_from_this();
  for (;;) {
    // Each retry repeats the whole attempt: the device modes, the POST and, once the daemon has
    // answered, the provisioning steps.
    auto st = co_await notifyToDaemon();
    metrics::agent().notifications.record(st.has_value());
    log().Debugln("notifyToDaemon err=", st);
    if (st) co_return;
    co_await utils::sleepFor(timing_.notifyRetry);
  }
}

asio::awaitable<utils::Status> VmWebVirt::notifyToDaemon() {
  // Logged only when a mode was changed; a missing device is skipped silently.
  if (openDevice(container_.kvm, 0660)) log().Debugln("chmod kvm");
  if (openDevice(container_.vfio, 0666)) log().Debugln("chmod vfio");

  models::WebvirtcloudStartupRequest req;
  // A database file that is missing or of size 0 counts as none, and then the web console is set
  // up below.
  req.HasDb = hasDatabase(container_.console.dbconfig);
  req.HasVirt = co_await libvirtdActive();
  req.HasVMInt = hasLink("vm-int");
  req.HasBridge = hasLink("br-vmf");
  const std::string body = models::encode(req);

  auto resp =
      co_await client_.Post("http://localhost/api/korlan/webvirtcloud/startup/", "application/json", body);
  if (!resp) {
    log().Debugln("startup failed, err=", resp.error());
    co_return utils::fail(resp.error());
  }
  auto reply = models::decodeStartupResponse(resp->body);
  if (!reply) co_return utils::fail(reply.error());
  // A reply that decodes but carries a non-empty Error fails the attempt, so the loop retries.
  if (!reply->base.Error.empty()) {
    log().Debugln("startup resp err=", reply->base.Error);
    co_return utils::fail(utils::Error::message(reply->base.Error));
  }
  std::string shown = resp->body;
  if (shown.ends_with('\n')) shown.pop_back();
  log().Debugln("reqObj=", body, "respObj=", shown);

  if (!req.HasDb) {
    // When the reply has no Result, the port falls back to models::kDefaultWebPort.
    const long long port =
        reply->Result ? reply->Result->HTTPPort : models::kDefaultWebPort;  // the daemon's own default
    auto web = co_await StartupWeb(port, false, container_.console);
    metrics::agent().step(metrics::Step::webConsole, web.has_value());
  }
  // Without vm-int the attempt fails and the loop runs everything again, including the web console
  // setup above.
  if (!hasLink("vm-int"))
    co_return utils::fail(utils::Error::message("route ip+net: no such network interface"));

  // The rest is best effort: nothing after this point makes the attempt fail.
  std::vector<std::string> bridge;
  // An existing br-vmf is only brought up; otherwise it is made and vm-int is attached to it
  // before both bridges go up.
  if (req.HasBridge) {
    bridge = {"ip link set br-vmf up", "ip link set br-int up"};
  } else {
    bridge = {"ip link add br-vmf type bridge", "ip link set vm-int master br-vmf", "ip link set br-vmf up",
              "ip link set br-int up"};
  }
  auto bridged = co_await utils::BatchRun(std::move(bridge), 10);
  metrics::agent().step(metrics::Step::bridge, bridged.has_value());
  bool virt = req.HasVirt;
  if (!virt) {
    std::vector<std::string> start = {"systemctl start libvirtd"};
    auto started = co_await utils::BatchRun(std::move(start), 10);
    metrics::agent().step(metrics::Step::libvirtdStart, started.has_value());
  }
  // Checked again after the start attempt, so a libvirtd started here still gets the pool and
  // networks.
  const bool activeNow = co_await libvirtdActive();
  virt = virt || activeNow;  // a query that fails never takes it back
  if (virt) {
    const bool pool = co_await VirshDefaultPool();
    metrics::agent().step(metrics::Step::defaultPool, pool);
    const bool nets = co_await VirshDefaultNet(container_.libvirt);
    metrics::agent().step(metrics::Step::defaultNetworks, nets);
  }
  co_return utils::Status{};
}

}  // namespace korlan::vmwebvirt
