#include "main/webvirtcloud.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>

#include "main/open_files.hpp"
#include "main/service_manager.hpp"
#include "utils/event_loop.hpp"
#include "utils/paths.hpp"
#include "vmwebvirt/vm_webvirt.hpp"

namespace korlan::main {

namespace asio = boost::asio;

utils::Status runWebvirtcloud(std::string sock) {
  if (sock.empty()) sock = std::string(utils::kContainerDaemonSocket);
  raiseOpenFileLimit();
  asio::io_context io(utils::kOneThread);
  auto agent = vmwebvirt::VmWebVirt::NewVmWebVirt(io.get_executor(), sock);
  asio::co_spawn(io, agent->Start(), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Ready once it serves: registering may take the daemon's whole absence.
  notifyServiceManager("READY=1");
  utils::DieSignal stopping(io.get_executor());
  if (auto interval = watchdogInterval())
    asio::co_spawn(io, watchdogLoop(*interval, stopping), asio::detached);
  signals.async_wait([&](utils::ErrorCode, int) {
    notifyServiceManager("STOPPING=1");
    stopping.close();
    agent->Close();
    io.stop();  // pauses of the loop and open connections end with the process
  });
  io.run();
  return {};
}

}  // namespace korlan::main
