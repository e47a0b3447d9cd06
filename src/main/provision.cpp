#include "main/provision.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>

#include "utils/event_loop.hpp"
#include "utils/paths.hpp"
#include "utils/print.hpp"
#include "vmwebvirt/libvirt_defaults.hpp"
#include "vmwebvirt/web_console.hpp"

namespace korlan::main {

namespace asio = boost::asio;

namespace {

// Runs one coroutine to its end on an event loop of its own.
utils::Status runToEnd(std::function<asio::awaitable<utils::Status>()> body) {
  asio::io_context io(utils::kOneThread);
  utils::Status result = utils::fail(utils::Error::message("did not finish"));
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await body(); }, asio::detached);
  io.run();
  return result;
}

}  // namespace

utils::Status setupWebServer(long long httpPort, bool force) {
  if (httpPort == 0) return utils::fail(utils::Error::message("http port is empty"));
  auto st = runToEnd([&]() -> asio::awaitable<utils::Status> {
    const vmwebvirt::WebConsole console{std::string(utils::kConsoleDbconfig)};
    co_return co_await vmwebvirt::StartupWeb(httpPort, force, console);
  });
  if (!st) utils::printLine("run daemon failed, err= " + st.error().text());
  return st;
}

utils::Status virshDefault() {
  return runToEnd([]() -> asio::awaitable<utils::Status> {
    bool active = co_await vmwebvirt::libvirtdActive();
    if (!active) {
      utils::printLine("libvirtd is stop, use this command to start: systemctl restart libvirtd");
      co_return utils::fail(utils::Error::message("libvirtd is stop"));
    }
    co_await vmwebvirt::VirshDefaultPool();
    const vmwebvirt::LibvirtFiles files{std::string(utils::kNetDefaultXml), std::string(utils::kNetBr0Xml)};
    co_await vmwebvirt::VirshDefaultNet(files);
    co_return utils::Status{};
  });
}

}  // namespace korlan::main
