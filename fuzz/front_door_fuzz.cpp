// Plays arbitrary bytes as the first bytes of a connection to the front door:
// the sniffer reads the first request head, the routing decision is taken,
// and, whatever the head was, the connection must replay the bytes exactly as
// they were sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <cstdint>
#include <cstring>
#include <string>

#include "conn/httpconn.hpp"
#include "conn/io.hpp"
#include "conn/unix.hpp"
#include "daemon/route.hpp"
#include "utils/event_loop.hpp"
#include "utils/url.hpp"

namespace asio = boost::asio;
using namespace korlan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io(utils::kOneThread);
  conn::UnixConn::Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  auto server = std::make_shared<conn::UnixConn>(std::move(a));
  auto client = std::make_shared<conn::UnixConn>(std::move(b));
  const std::string sent(reinterpret_cast<const char*>(data), size);
  bool finished = false;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await conn::writeAll(*client, asio::buffer(sent));
        client->closeWrite();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto hc = co_await conn::HTTP(server);
        if (hc) {
          const auto& req = *(*hc)->Request;
          auto route = daemon::routeOf(req.path);
          if (route.kind == daemon::Route::registration) {
            if (auto size = utils::queryValue(req.rawQuery, "size")) (void)daemon::parseInt64(*size);
          }
          // Nothing lost, nothing repeated: the replay is the byte stream.
          std::string replay;
          char buf[1000];
          for (;;) {
            auto [ec, n] = co_await conn::readSome(**hc, asio::buffer(buf, 1 + replay.size() % sizeof buf));
            replay.append(buf, n);
            if (ec) break;
          }
          if (replay != sent) __builtin_trap();
        }
        finished = true;
      },
      asio::detached);
  io.run();
  if (!finished) __builtin_trap();  // a sniff that never ended: a hang
  return 0;
}
