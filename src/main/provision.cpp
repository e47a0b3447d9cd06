/*
 * Runs each provisioning command as one coroutine to its end on a loop of its own through
 * runToEnd, and hands back its Status. setupWebServer rejects a zero port before any work and logs
 * any failure. virshDefault checks libvirtd first, and only then sets up the default pool and
 * after it the networks.
 */
#include "main/provision.hpp"

#include "logger/print.hpp"
#include "main/run_to_end.hpp"
#include "utils/paths.hpp"
#include "vmwebvirt/libvirt_defaults.hpp"
#include "vmwebvirt/web_console.hpp"

namespace korlan::main {

namespace asio = boost::asio;

utils::Status setupWebServer(long long httpPort, bool force) {
  // Zero counts as no port given, so the console is never started on port 0.
  if (httpPort == 0) return utils::fail(utils::Error::message("http port is empty"));
  auto st = runToEnd([&]() -> asio::awaitable<utils::Status> {
    const vmwebvirt::WebConsole console{std::string(utils::kConsoleDbconfig)};
    co_return co_await vmwebvirt::StartupWeb(httpPort, force, console);
  });
  if (!st) logger::printLine("run daemon failed, err= " + st.error().text());
  return st;
}

utils::Status virshDefault() {
  return runToEnd([]() -> asio::awaitable<utils::Status> {
    bool active = co_await vmwebvirt::libvirtdActive();
    // When libvirtd is not active, it prints how to start it and fails without touching pools or
    // networks.
    if (!active) {
      logger::printLine("libvirtd is stop, use this command to start: systemctl restart libvirtd");
      co_return utils::fail(utils::Error::message("libvirtd is stop"));
    }
    // Once libvirtd is active, the command returns success after both the pool call and the
    // network call return.
    co_await vmwebvirt::VirshDefaultPool();
    const vmwebvirt::LibvirtFiles files{std::string(utils::kNetDefaultXml), std::string(utils::kNetBr0Xml)};
    co_await vmwebvirt::VirshDefaultNet(files);
    co_return utils::Status{};
  });
}

}  // namespace korlan::main
