// A one-slot signal queue: posting never waits (a second post while one is
// pending is merged into it), and a waiter takes the pending post.
#pragma once

#include <boost/asio/experimental/channel.hpp>

#include "utils/die.hpp"

namespace korlan::utils {

class Notify {
 public:
  explicit Notify(asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

  void post() { channel_.try_send(ErrorCode{}); }

  // Takes a pending post without waiting.
  bool tryTake() {
    bool took = false;
    channel_.try_receive([&](ErrorCode) { took = true; });
    return took;
  }

  // The raw operation, for untilDie and other composed waits.
  template <typename Token>
  auto asyncWait(Token&& token) {
    return channel_.async_receive(std::forward<Token>(token));
  }

  // True when a post was taken; false when `die` closed first.
  asio::awaitable<bool> wait(const DieSignal& die) {
    auto [ec] = co_await untilDie(die, [&](auto token) { return channel_.async_receive(token); });
    co_return !ec;
  }

 private:
  asio::experimental::channel<void(ErrorCode)> channel_;
};

}  // namespace korlan::utils
