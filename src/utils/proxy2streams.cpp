#include "utils/proxy2streams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "conn/io.hpp"
#include "utils/die.hpp"

namespace korlan::utils {

asio::awaitable<void> Proxy2Streams(conn::ConnPtr a, conn::ConnPtr b, HalfClose halfClose) {
  auto ex = co_await asio::this_coro::executor;
  DieSignal over(ex);
  // The copies hold the connections and the signal: they may outlive this
  // call until the caller's closes end them.
  asio::co_spawn(
      ex,
      [a, b, over]() mutable -> asio::awaitable<void> {
        co_await conn::copy(*a, *b);
        over.close();
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [a, b, over, halfClose]() mutable -> asio::awaitable<void> {
        auto [ec, n] = co_await conn::copy(*b, *a);
        if (!ec && halfClose == HalfClose::yes) {
          b->closeWrite();  // a is done sending; b answers, then ends
          co_return;
        }
        over.close();
      },
      asio::detached);
  co_await over.wait();
}

}  // namespace korlan::utils
