// The container's network bring-up on the host side.
#include <net/if.h>

#include <fmt/format.h>

#include "daemon/debug.hpp"
#include "daemon/route.hpp"
#include "daemon/server.hpp"
#include "utils/batch_command.hpp"

namespace korlan::daemon {

// Runs the container-side bring-up first and returns its failure unchanged; only on success does
// it make sure vm-ext is a port of the first network device.
asio::awaitable<utils::Status> KorlanServer::WebvirtStartup(const models::WebvirtcloudStartupRequest& req) {
  auto docker = co_await webvirtDockerStartup(req);
  if (!docker) co_return docker;
  std::vector<std::string> get = {"uci get network.@device[0].ports"};
  auto ports = co_await utils::BatchOutput(std::move(get), 10);
  if (!ports.status) co_return ports.status;
  // Plain substring test on the command output: any output containing the text counts as present,
  // and an empty list adds it.
  if (ports.output.find("vm-ext") == std::string::npos) {
    std::vector<std::string> add = {"uci add_list network.@device[0].ports=vm-ext", "uci commit network",
                                    "/etc/init.d/network reload"};
    (void)co_await utils::BatchRun(std::move(add), 20);  // best effort: the link works without it
  }
  co_return utils::Status{};
}

asio::awaitable<utils::Status> KorlanServer::webvirtDockerStartup(
    const models::WebvirtcloudStartupRequest& req) {
  auto self = shared_from_this();
  // Asks Docker for the PID of the webvirtcloud container's main process, used below to reach its
  // network namespace.
  std::vector<std::string> inspect = {"docker inspect --format '{{ .State.Pid }}' webvirtcloud"};
  auto pid = co_await utils::BatchOutput(std::move(inspect), 10);
  log().Debugln("docker inspect err=", pid.status);
  long long dockerPid = 0;
  if (pid.status) {
    std::string_view out = pid.output;
    // The output ends in a newline, so "4321\n" is trimmed to "4321" before parsing.
    if (out.ends_with('\n')) out.remove_suffix(1);
    auto parsed = parseInt64(out);
    if (parsed) {
      dockerPid = *parsed;
    } else {
      log().Warnln("docker pid err=", pid.output);
    }
  }
  // A failed command, unparsable output and a PID of 0 all end here with the same error.
  if (!pid.status || dockerPid == 0)
    co_return utils::fail(utils::Error::message("webvirtcloud is not running"));

  // One bring-up at a time: the check of the host end and the script that
  // acts on it must not interleave with another request's.
  auto held = co_await webvirtMu_.lock();
  // if_nametoindex returns 0 when no interface has that name, so the veth pair is created only
  // when its host end is missing.
  const bool hasExt = ::if_nametoindex("vm-ext") != 0;
  // With set -e the script stops at the first failing command, so "echo OK" is reached only if
  // every step before it succeeded.
  std::vector<std::string> cmds = {"set -e", fmt::format("DOCKER_PID={}", dockerPid)};
  if (!hasExt) {
    cmds.emplace_back("ip link add vm-int type veth peer name vm-ext");
    cmds.emplace_back("ip link set vm-ext up");
  }
  // Moves vm-int into the container's network namespace, found through its PID; skipped when the
  // request says vm-int is already there.
  if (!req.HasVMInt) cmds.emplace_back("ip link set netns ${DOCKER_PID} dev vm-int");
  cmds.emplace_back("echo OK");
  log().Debugln("startupCmds=", cmds);
  auto run = co_await utils::BatchOutput(std::move(cmds), 10);
  if (!run.status) co_return run.status;
  if (run.output.find("OK") == std::string::npos)
    co_return utils::fail(utils::Error::message("unknown error"));
  co_return utils::Status{};
}

}  // namespace korlan::daemon
