// An unbuffered hand-over: a send completes only when a receiver has taken
// the value, so nothing ever waits inside it. Both ends also watch a die
// signal; the value's owner learns from the result whether it was taken.
#pragma once

#include <boost/asio/experimental/channel.hpp>

#include <optional>

#include "utils/die.hpp"

namespace korlan::utils {

// T must be copyable and cheap to copy (a shared pointer): a send that the die
// signal ends leaves the caller's copy in the caller's hands.
template <typename T>
class Handover {
 public:
  explicit Handover(asio::any_io_executor ex) : channel_(std::move(ex), 0) {}

  // True when a receiver took the value; false when `die` closed first.
  asio::awaitable<bool> send(T value, const DieSignal& die) {
    auto [ec] =
        co_await untilDie(die, [&](auto token) { return channel_.async_send(ErrorCode{}, value, token); });
    co_return !ec;
  }

  // The next value, or nothing when `die` closed first.
  asio::awaitable<std::optional<T>> receive(const DieSignal& die) {
    auto [ec, value] = co_await untilDie(die, [&](auto token) { return channel_.async_receive(token); });
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

  // Hands the value to a receiver that is waiting right now, if there is one.
  bool trySend(const T& value) { return channel_.try_send(ErrorCode{}, value); }

 private:
  asio::experimental::channel<void(ErrorCode, T)> channel_;
};

}  // namespace korlan::utils
