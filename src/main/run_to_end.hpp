// The one-shot commands each run one coroutine on an event loop of their own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <type_traits>

#include "utils/error.hpp"
#include "utils/event_loop.hpp"

namespace korlan::main {

// Runs `body` (a coroutine giving a Result) to its end and gives its result.
template <typename Body>
auto runToEnd(Body body) {
  using Outcome = typename std::invoke_result_t<Body&>::value_type;
  boost::asio::io_context io(utils::kOneThread);
  Outcome result = utils::fail(utils::Error::message("did not finish"));
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result = co_await body(); }, boost::asio::detached);
  io.run();
  return result;
}

}  // namespace korlan::main
