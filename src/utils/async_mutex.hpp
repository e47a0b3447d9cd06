// A lock that may be held across co_await: waiters queue in order and wait
// without blocking the loop.
#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/error.hpp"

namespace korlan::utils {

namespace asio = boost::asio;

class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

  // Releases the lock when it goes.
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->slot_.try_receive([](ErrorCode) {});
    }

   private:
    AsyncMutex* m_;
  };

  asio::awaitable<Guard> lock() {
    co_await slot_.async_send(ErrorCode{}, asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  // Holding the lock is having put the one token into the one slot.
  asio::experimental::channel<void(ErrorCode)> slot_;
};

}  // namespace korlan::utils
