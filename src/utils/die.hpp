// The die signal: closed exactly once, never reopened. Every long-lived object
// owns one; whoever waits for work also watches it, so closing the object
// ends every wait on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <tuple>

#include "utils/error.hpp"

namespace korlan::utils {

namespace asio = boost::asio;

class DieSignal {
  struct State;
  using Callbacks = std::list<std::function<void()>>;

 public:
  explicit DieSignal(asio::any_io_executor ex);

  // Copies are the same signal.
  DieSignal(const DieSignal&) = default;
  DieSignal& operator=(const DieSignal&) = default;

  // A test that never waits.
  bool closed() const;

  // Closes the signal; false when it was closed already.
  bool close();

  // Returns once the signal is closed (at once when it is). Cancellable, so it
  // can stand on one side of `||`.
  asio::awaitable<void> wait() const;

  // Runs a callback when the signal closes, for as long as the returned
  // subscription lives. A subscription made on a closed signal never runs.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept;
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription();

   private:
    friend class DieSignal;
    Subscription(std::weak_ptr<State> s, Callbacks::iterator it) : state_(std::move(s)), it_(it) {}
    void reset();
    std::weak_ptr<State> state_;
    Callbacks::iterator it_;
  };
  [[nodiscard]] Subscription onClose(std::function<void()> callback) const;

  asio::any_io_executor executor() const;

 private:
  std::shared_ptr<State> state_;
};

struct DieSignal::State {
  asio::any_io_executor executor;
  bool closed = false;
  Callbacks callbacks;
  std::unique_ptr<asio::steady_timer> waiters;  // made on the first wait only
};

inline bool DieSignal::closed() const {
  return state_->closed;
}
inline asio::any_io_executor DieSignal::executor() const {
  return state_->executor;
}

// Runs one asynchronous operation until it completes, `die` closes or the
// deadline passes (the zero time point: no deadline). Closing or the deadline
// cancel the operation, and the operation's own result tells what happened:
// one that completed before the cancel landed reports its success, so a value
// it consumed is never lost. On an already closed signal the operation is not
// started and reports operation_aborted.
//
// `start` receives the completion token and returns the awaitable of the
// operation, e.g. [&](auto token) { return channel.async_receive(token); }.
template <typename Start>
auto untilDie(const DieSignal& die, std::chrono::steady_clock::time_point deadline, Start start)
    -> decltype(start(asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                   asio::as_tuple(asio::use_awaitable)))) {
  using Awaitable = decltype(start(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable))));
  using Tuple = typename Awaitable::value_type;
  if (die.closed()) {
    Tuple aborted{};
    std::get<0>(aborted) = asio::error::operation_aborted;
    co_return aborted;
  }
  asio::cancellation_signal cancel;
  auto subscription = die.onClose([&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  std::optional<asio::steady_timer> timer;
  if (deadline != std::chrono::steady_clock::time_point{}) {
    timer.emplace(die.executor(), deadline);
    timer->async_wait([&cancel](ErrorCode ec) {
      if (!ec) cancel.emit(asio::cancellation_type::terminal);
    });
  }
  auto result =
      co_await start(asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
  if (timer) {
    timer->cancel();
    // The timer's handler refers to `cancel`: let it run (aborted) before we go.
    co_await asio::post(die.executor(), asio::use_awaitable);
  }
  co_return result;
}

template <typename Start>
auto untilDie(const DieSignal& die, Start start) {
  return untilDie(die, std::chrono::steady_clock::time_point{}, std::move(start));
}

}  // namespace korlan::utils
