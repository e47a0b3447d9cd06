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

// What the copies and the watch on `a` share.
struct Splice {
  explicit Splice(asio::any_io_executor ex) : over(std::move(ex)) {}
  DieSignal over;
  bool sent = false;  // everything a sent has been passed on to b
  bool hungUp = false;
  std::unique_ptr<asio::steady_timer> grace;  // made when a hangs up with more to pass on
};

}  // namespace

asio::awaitable<void> Proxy2Streams(conn::ConnPtr a, conn::ConnPtr b, HalfClose halfClose) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Splice>(ex);
  // The copies hold the connections and the shared state: they may outlive
  // this call until the caller's closes end them.
  asio::co_spawn(
      ex,
      [a, b, s]() -> asio::awaitable<void> {
        co_await conn::copy(*a, *b);
        s->over.close();
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [a, b, s, halfClose]() -> asio::awaitable<void> {
        auto [ec, n] = co_await conn::copy(*b, *a);
        if (!ec && halfClose == HalfClose::yes) {
          b->closeWrite();  // a is done sending; b answers, then ends
          s->sent = true;
          if (s->hungUp) s->over.close();
          co_return;
        }
        s->over.close();
      },
      asio::detached);
  // Once a's peer is gone nobody is left to answer. The watch is a plain
  // callback rather than a task: thousands of forwarded connections each
  // carry one.
  asio::cancellation_signal stopWatch;
  a->asyncWaitHangup(asio::bind_cancellation_slot(stopWatch.slot(), [s](ErrorCode ec) {
    if (ec || s->over.closed()) return;  // cannot tell, or over already
    s->hungUp = true;
    if (s->sent) {
      s->over.close();
      return;
    }
    s->grace = std::make_unique<asio::steady_timer>(s->over.executor(), kHangupGrace);
    s->grace->async_wait([over = s->over](ErrorCode ec) mutable {
      if (!ec) over.close();
    });
  }));
  co_await s->over.wait();
  stopWatch.emit(asio::cancellation_type::terminal);
}

}  // namespace korlan::utils
