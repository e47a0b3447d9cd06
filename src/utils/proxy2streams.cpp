#include "utils/proxy2streams.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "conn/io.hpp"
#include "utils/die.hpp"

namespace korlan::utils {

namespace {

using namespace asio::experimental::awaitable_operators;

// What a client that hung up had sent still crosses if `b` takes it within
// this time; a peer that stops reading holds the client no longer.
constexpr auto kHangupGrace = std::chrono::seconds(5);

// Empty once the peer of `c` has hung up entirely; an error when `c` cannot
// tell.
asio::awaitable<ErrorCode> hangup(conn::Conn& c) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(ErrorCode)>(
      [&c](auto handler) { c.asyncWaitHangup(std::move(handler)); }, token);
  co_return ec;
}

}  // namespace

asio::awaitable<void> Proxy2Streams(conn::ConnPtr a, conn::ConnPtr b, HalfClose halfClose) {
  auto ex = co_await asio::this_coro::executor;
  DieSignal over(ex);
  DieSignal sent(ex);  // everything a sent has been passed on to b
  // The copies hold the connections and the signals: they may outlive this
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
      [a, b, over, sent, halfClose]() mutable -> asio::awaitable<void> {
        auto [ec, n] = co_await conn::copy(*b, *a);
        if (!ec && halfClose == HalfClose::yes) {
          b->closeWrite();  // a is done sending; b answers, then ends
          sent.close();
          co_return;
        }
        over.close();
      },
      asio::detached);
  auto first = co_await (over.wait() || hangup(*a));
  if (first.index() == 0) co_return;
  if (std::get<1>(first)) {  // a cannot tell
    co_await over.wait();
    co_return;
  }
  // Nobody is left to answer; b's side ends with the caller's close.
  asio::steady_timer grace(ex, kHangupGrace);
  co_await (over.wait() || sent.wait() || grace.async_wait(asio::use_awaitable));
}

}  // namespace korlan::utils
