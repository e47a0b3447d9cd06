// Runs a test body as a coroutine on a fresh event loop, to its end.
#pragma once

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>

#include "utils/event_loop.hpp"
#include "utils/sleep.hpp"

namespace korlan::testing {

namespace asio = boost::asio;

// The body gets the loop's executor. Fails the test if the body throws, never
// finishes (the loop runs out of work first), or is still running after
// `limit` (a hang fails the test instead of stalling the suite).
inline void runLoop(std::function<asio::awaitable<void>(asio::any_io_executor)> body,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::io_context io(utils::kOneThread);
  bool finished = false;
  asio::steady_timer watchdog(io, limit);
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(io.get_executor());
        finished = true;
        watchdog.cancel();
        io.stop();  // leftover tasks (servers, loops) end with the test
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(finished) << "the test body never finished";
}

using utils::sleepFor;

}  // namespace korlan::testing
