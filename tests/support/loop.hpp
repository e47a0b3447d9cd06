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

namespace korlan::testing {

namespace asio = boost::asio;

// The body gets the loop's executor. Fails the test if the body throws or
// never finishes (the loop runs out of work first).
inline void runLoop(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(io.get_executor());
        finished = true;
        io.stop();  // leftover tasks (servers, loops) end with the test
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(finished) << "the test body never finished";
}

inline asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace korlan::testing
