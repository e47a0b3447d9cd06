// Plays arbitrary bytes as the peer of a live multiplexer session. The first
// byte picks the session's role; the rest is what the peer sends. The session
// side accepts every stream, echoes what it reads and opens a stream of its
// own, so the bytes reach every path: frames, streams, flow control, closing.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "conn/io.hpp"
#include "conn/unix.hpp"
#include "fenx/session.hpp"
#include "fenx/stream.hpp"
#include "utils/event_loop.hpp"

namespace asio = boost::asio;
using namespace korlan;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> echo(std::shared_ptr<fenx::Stream> s) {
  std::vector<char> buf(4096);
  for (;;) {
    auto [ec, n] = co_await conn::readSome(*s, asio::buffer(buf));
    if (ec) break;
    auto [wec, w] = co_await conn::writeAll(*s, asio::buffer(buf.data(), n));
    if (wec) break;
  }
  s->close();
}

asio::awaitable<void> serve(std::shared_ptr<fenx::Session> sess) {
  auto ex = co_await asio::this_coro::executor;
  auto own = co_await sess->OpenStream();
  if (own) asio::co_spawn(ex, echo(*own), asio::detached);
  for (;;) {
    auto s = co_await sess->AcceptStream();
    if (!s) break;
    asio::co_spawn(ex, echo(*s), asio::detached);
  }
}

asio::awaitable<void> peer(conn::ConnPtr c, const std::uint8_t* data, std::size_t size) {
  co_await conn::writeAll(*c, asio::buffer(data, size));
  c->closeWrite();
}

asio::awaitable<void> drain(conn::ConnPtr c) {
  std::vector<char> buf(65536);
  for (;;) {
    auto [ec, n] = co_await conn::readSome(*c, asio::buffer(buf));
    if (ec) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool client = data[0] & 1;
  asio::io_context io(utils::kOneThread);
  conn::UnixConn::Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  auto mine = std::make_shared<conn::UnixConn>(std::move(a));
  auto theirs = std::make_shared<conn::UnixConn>(std::move(b));

  fenx::Config cfg = fenx::SharedConfig();
  cfg.KeepAliveInterval = 20ms;  // keep-alive and its time-out play out too
  cfg.KeepAliveTimeout = 100ms;
  cfg.MaxReceiveBuffer = 256 * 1024;
  cfg.MaxStreamBuffer = 64 * 1024;
  cfg.BoostTimeout = 10ms;
  auto sess = client ? fenx::Session::Client(mine, &cfg) : fenx::Session::Server(mine, &cfg);
  if (!sess) __builtin_trap();
  asio::co_spawn(io, serve(*sess), asio::detached);
  asio::co_spawn(io, peer(theirs, data + 1, size - 1), asio::detached);
  asio::co_spawn(io, drain(theirs), asio::detached);
  // The peer's end of input ends the session; the time-out is a backstop.
  io.run_for(2s);
  (*sess)->Close();
  theirs->close();
  io.run_for(1s);
  if (!io.stopped()) __builtin_trap();  // something still runs: a hang
  return 0;
}
