#include "utils/proxy2streams.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

#include "conn/io.hpp"
#include "utils/die.hpp"

namespace korlan::utils {

namespace {
// What a client that hung up had sent still crosses if `b` takes it within
// this time; a peer that stops reading holds the client no longer.
constexpr auto kHangupGrace = std::chrono::seconds(5);
}  // namespace

asio::awaitable<void> Proxy2Streams(conn::ConnPtr a, conn::ConnPtr b, HalfClose halfClose) {
  auto ex = co_await asio::this_coro::executor;
  DieSignal over(ex);
  struct Progress {
    bool sent = false;    // everything a sent has been passed on to b
    bool hungUp = false;  // a's peer is gone: nobody is left to answer
  };
  auto progress = std::make_shared<Progress>();
  // The copies hold the connections, the signal and the progress: they may
  // outlive this call until the caller's closes end them.
  asio::co_spawn(
      ex,
      [a, b, over]() mutable -> asio::awaitable<void> {
        co_await conn::copy(*a, *b);
        over.close();
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [a, b, over, progress, halfClose]() mutable -> asio::awaitable<void> {
        auto [ec, n] = co_await conn::copy(*b, *a);
        if (!ec && halfClose == HalfClose::yes) {
          b->closeWrite();  // a is done sending; b answers, then ends
          progress->sent = true;
          if (progress->hungUp) over.close();
          co_return;
        }
        over.close();
      },
      asio::detached);
  // The watch is a plain callback rather than a task: thousands of forwarded
  // connections each carry one.
  asio::steady_timer grace(ex);
  asio::cancellation_signal stopWatch;
  a->asyncWaitHangup(
      asio::bind_cancellation_slot(stopWatch.slot(), [over, progress, &grace](ErrorCode ec) mutable {
        if (ec || over.closed()) return;  // cannot tell, or over (and `grace` gone)
        progress->hungUp = true;
        if (progress->sent) {
          over.close();
          return;
        }
        grace.expires_after(kHangupGrace);
        grace.async_wait([over](ErrorCode ec) mutable {
          if (!ec) over.close();
        });
      }));
  co_await over.wait();
  stopWatch.emit(asio::cancellation_type::terminal);
}

}  // namespace korlan::utils
