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
#include "main/open_files.hpp"
#include "utils/event_loop.hpp"
#include "utils/paths.hpp"
#include "utils/print.hpp"

namespace korlan::main {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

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
  auto lis = conn::UnixListener::listen(io.get_executor(), std::string(utils::kDaemonSocket),
                                        utils::kDaemonSocketMode);
  if (!lis) return utils::fail(lis.error());
  auto server = daemon::KorlanServer::NewVmServer(std::move(*lis));
  if (!server) return utils::fail(server.error());
  auto srv = *server;
  srv->Start();

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto which = co_await (signals.async_wait(asio::use_awaitable) || srv->DieCh().wait());
        utils::printLine(which.index() == 0 ? "user kill" : "server die");
        srv->Close();
        // Connections still being sniffed or served end with the process.
        io.stop();
      },
      asio::detached);
  io.run();
  return {};
}

}  // namespace korlan::main
