// The stop before a restart under socket activation.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/server.hpp"

namespace korlan::daemon {

namespace {
// Once nothing is busy, this long again: a request handed to the HTTP server
// is busy only from its handler on, and an answer takes a few loop turns to
// be written.
constexpr std::chrono::milliseconds kSettle{20};
}  // namespace

asio::awaitable<void> KorlanServer::Drain(std::chrono::milliseconds grace) {
  auto self = shared_from_this();
  mainListener_->close();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = conn::Clock::now() + grace;
  int quiet = 0;  // settles in a row with nothing busy
  while (quiet < 2 && conn::Clock::now() < until) {
    quiet = busy_ == 0 ? quiet + 1 : 0;
    timer.expires_after(kSettle);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace korlan::daemon
