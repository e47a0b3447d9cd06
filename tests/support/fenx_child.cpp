/*
 * Runs a test child on its own io_context thread: one coroutine dials the daemon socket, performs
 * the registration handshake, opens a server-side multiplexer session and spawns the handler on
 * each accepted stream until accepting fails. The loop thread and the test thread share
 * registered_, closed_, streams_ and sess_ under mu_, and cv_ wakes the waiting accessors.
 * Teardown posts the session close and the loop stop onto the loop, then joins.
 */
#include "support/fenx_child.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "conn/io.hpp"
#include "conn/unix.hpp"
#include "fenx/mux.hpp"
#include "fenx/stream.hpp"
#include "vmwebvirt/registration.hpp"

namespace korlan::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Default handler: with expect 100 each read asks for at most min(4096, 100 - got) bytes, so the
// answer follows exactly the 100th byte; with the default SIZE_MAX it answers only after the
// stream ends.
TestChild::TestChild(std::string socketPath, std::string name, std::size_t expect)
    : TestChild(std::move(socketPath), std::move(name),
                [this, expect](std::shared_ptr<fenx::Stream> s) -> asio::awaitable<void> {
                  std::string got;
                  char buf[4096];
                  bool ended = false;
                  while (got.size() < expect && !ended) {
                    auto [ec, n] = co_await conn::readSome(
                        *s, asio::buffer(buf, std::min(sizeof buf, expect - got.size())));
                    got.append(buf, n);
                    ended = ec.failed();
                  }
                  // The answer is written even when the stream ended before `expect` bytes
                  // arrived.
                  co_await conn::writeAll(*s, asio::buffer(kChildAnswer));
                  while (!ended) {  // then whatever else comes, until the end
                    auto [ec, n] = co_await conn::readSome(*s, asio::buffer(buf));
                    got.append(buf, n);
                    ended = ec.failed();
                  }
                  // Recording after the drain makes received() see only finished streams, in the
                  // order they finished.
                  co_await s->Close();
                  std::lock_guard lock(mu_);
                  streams_.push_back(std::move(got));
                  cv_.notify_all();
                }) {}

TestChild::TestChild(std::string socketPath, std::string name, StreamHandler handler) {
  asio::co_spawn(
      io_,
      [this, socketPath, name, handler]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto c = co_await conn::dialUnix(ex, socketPath, 2s);
        // Starts as a failure so a failed dial leaves registered_ false rather than unset.
        utils::Status ok = utils::fail(utils::Error::message("no connection"));
        if (c) ok = co_await vmwebvirt::handshake(**c, name, 5s);
        std::shared_ptr<fenx::Session> sess;
        if (ok) {
          auto s = fenx::Session::Server(*c, &fenx::SharedConfig());
          if (s) sess = *s;
        }
        {
          std::lock_guard lock(mu_);
          // Set on failure too, so registered() stops waiting instead of running out its 10 s.
          registered_ = sess != nullptr;
          sess_ = sess;
        }
        cv_.notify_all();
        if (!sess) co_return;
        asio::co_spawn(
            ex,
            [this, sess]() -> asio::awaitable<void> {
              // The session's death, from either side, is what closedByDaemon() reports.
              co_await sess->GetDieCh().wait();
              std::lock_guard lock(mu_);
              closed_ = true;
              cv_.notify_all();
            },
            asio::detached);
        for (;;) {
          auto stream = co_await sess->AcceptStream();
          if (!stream) break;
          // The handler's captures must outlive this loop (which ends with
          // the session) for as long as the stream's task runs: it keeps a copy.
          asio::co_spawn(
              ex, [handler, stream = *stream]() -> asio::awaitable<void> { co_await handler(stream); },
              asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

TestChild::~TestChild() {
  // Closing on the loop thread keeps sess_ off the test thread; join waits for the loop to return.
  asio::post(io_, [this] {
    if (sess_) sess_->Close();
    io_.stop();
  });
  thread_.join();
}

bool TestChild::registered() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, 10s, [&] { return registered_.has_value(); });
  return registered_.value_or(false);
}

void TestChild::kill() {
  asio::post(io_, [this] {
    if (sess_) sess_->Close();
  });
}

bool TestChild::closedByDaemon(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

std::string TestChild::received(std::size_t n) {
  std::unique_lock lock(mu_);
  // n is zero-based: it waits for n + 1 recorded streams.
  cv_.wait_for(lock, 5s, [&] { return streams_.size() > n; });
  return streams_.size() > n ? streams_[n] : std::string();
}

}  // namespace korlan::testing
