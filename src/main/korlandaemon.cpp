#include "main/korlandaemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "daemon/server.hpp"
#include "logger/print.hpp"
#include "main/open_files.hpp"
#include "main/service_manager.hpp"
#include "utils/event_loop.hpp"
#include "utils/paths.hpp"

namespace korlan::main {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
// How long a stop under socket activation lets taken connections finish.
constexpr std::chrono::seconds kDrainGrace{5};
}  // namespace

utils::Status startKorlanServer() {
  raiseOpenFileLimit();
  const std::string dir(utils::kDaemonSocketDir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT)
    ::mkdir(dir.c_str(), 0777);  // a failure shows at listen

  asio::io_context io(utils::kOneThread);
  // Subscribed before the socket exists: a client that sees the socket may
  // stop the daemon at once and must still find it cleaned up. A second
  // signal while closing is absorbed by the still-living subscription.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // A socket passed by socket activation outlives us and keeps the
  // connections that arrive while we restart; else the daemon makes its own.
  auto activated = takeActivatedSocket();
  if (!activated) return utils::fail(activated.error());
  auto lis = *activated ? conn::UnixListener::adopt(io.get_executor(), **activated)
                        : conn::UnixListener::listen(io.get_executor(), std::string(utils::kDaemonSocket),
                                                     utils::kDaemonSocketMode);
  if (!lis) return utils::fail(lis.error());
  auto server = daemon::KorlanServer::NewVmServer(std::move(*lis));
  if (!server) return utils::fail(server.error());
  auto srv = *server;
  srv->Start();
  notifyServiceManager("READY=1");
  if (auto interval = watchdogInterval())
    asio::co_spawn(io, watchdogLoop(*interval, srv->DieCh()), asio::detached);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto which = co_await (signals.async_wait(asio::use_awaitable) || srv->DieCh().wait());
        logger::printLine(which.index() == 0 ? "user kill" : "server die");
        notifyServiceManager("STOPPING=1");
        if (*activated) co_await srv->Drain(kDrainGrace);
        srv->Close();
        // Connections still being sniffed or served end with the process.
        io.stop();
      },
      asio::detached);
  io.run();
  return {};
}

}  // namespace korlan::main
