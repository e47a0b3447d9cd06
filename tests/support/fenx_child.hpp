// A child daemon for tests, on the project's own multiplexer: it registers
// with the daemon socket under a name, and on every stream it reads `expect`
// forwarded bytes, answers with a small HTTP response, reads on until the
// stream ends and keeps everything it read. Runs its own event loop on a
// thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fenx/session.hpp"

namespace korlan::testing {

inline constexpr std::string_view kChildAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nchild";

class TestChild {
 public:
  // What the child does with each stream (instead of the answer above); it
  // runs on the child's own event loop.
  using StreamHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<fenx::Stream>)>;

  TestChild(std::string socketPath, std::string name, std::size_t expect = SIZE_MAX);
  TestChild(std::string socketPath, std::string name, StreamHandler handler);
  ~TestChild();

  // Whether the registration succeeded (waits for it).
  bool registered();
  // Ends the child's connection at once, as a crash would.
  void kill();
  // Whether the daemon closed the child's connection (waits up to `timeout`).
  bool closedByDaemon(std::chrono::milliseconds timeout);
  // The bytes of the n-th stream once it ended (waits up to 5 s); empty if none.
  std::string received(std::size_t n);

 private:
  boost::asio::io_context io_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> registered_;
  bool closed_ = false;
  std::vector<std::string> streams_;
  std::shared_ptr<fenx::Session> sess_;
};

}  // namespace korlan::testing
