/*
 * Tests the HTTP server's time and size limits over Unix socket pairs passed through a multiplexed
 * listener. Served builds a server whose handler answers with the request body's length. It spawns
 * the server's Serve loop on the listener, and for each connect it hands one end of a new pair to
 * the listener while the test keeps the other end as the client. readToClose collects everything
 * the server sends until it closes, and dribble sends bytes slowly. The small kLimits make each
 * server-side cut come within a fraction of a second, so the tests wait on the server's timers
 * rather than on the client.
 */
#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>

#include "conn/io.hpp"
#include "conn/muxlistener.hpp"
#include "conn/unix.hpp"
#include "http/server.hpp"
#include "support/loop.hpp"

namespace korlan::http {
namespace {

using namespace std::chrono_literals;
using conn::ConnPtr;
using testing::runLoop;
using testing::sleepFor;

// Small limits, so that every cut comes long before the client is done.
constexpr ServerLimits kLimits{
    .idle = 100ms, .head = 300ms, .body = 300ms, .bodyStep = 20ms, .bodyStepBytes = 100, .writeStall = 300ms};

// A server on a socket pair that answers every request with its body's size.
struct Served {
  std::shared_ptr<Server> server;
  std::unique_ptr<conn::MuxListener> lis;

  explicit Served(asio::any_io_executor ex)
      : server(std::make_shared<Server>(
            [](const Request& req, Response& resp) -> asio::awaitable<void> {
              // The answer body is the decimal size of the request body, so a GET with no body is
              // answered with "0", which is why kAnswerEnd ends in "0".
              resp.body = std::to_string(req.body.size());
              co_return;
            },
            kLimits)),
        lis(std::make_unique<conn::MuxListener>(ex, conn::Addr{"unix", "test"})) {
    // Detached: Serve runs until Close, and nothing observes how it ends.
    asio::co_spawn(ex, server->Serve(*lis), asio::detached);
  }
  // Close runs before any member is destroyed; the members then go in reverse order of
  // declaration, lis before server.
  ~Served() { server->Close(); }

  // A new client connection to the server.
  ConnPtr connect(asio::any_io_executor ex) {
    conn::UnixConn::Socket a(ex), b(ex);
    // The two sockets are connected to each other: a becomes the server's side and b the client's.
    asio::local::connect_pair(a, b);
    ConnPtr served = std::make_shared<conn::UnixConn>(std::move(a));
    // PutConn is awaited in its own coroutine so that connect returns at once; its result is
    // discarded.
    asio::co_spawn(
        ex, [this, served]() -> asio::awaitable<void> { (void)co_await lis->PutConn(served); },
        asio::detached);
    return std::make_shared<conn::UnixConn>(std::move(b));
  }
};

// Everything the server sends until it closes; nullopt if it has not closed
// within a few seconds.
asio::awaitable<std::optional<std::string>> readToClose(conn::Conn& c) {
  // The deadline covers the whole loop, not each read, so a server that never closes ends the loop
  // within five seconds.
  c.setReadDeadline(conn::Clock::now() + 5s);
  std::string got;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await conn::readSome(c, asio::buffer(buf));
    // The n bytes are kept even when ec is set, so data that arrives in the same call as the close
    // is not lost.
    got.append(buf, n);
    // Both eof and a reset count as the server closing; any other error, a missed deadline
    // included, gives nullopt.
    if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return got;
    if (ec) co_return std::nullopt;
  }
}

// Sends `bytes` one at a time, `gap` apart; gives whether all went.
asio::awaitable<bool> dribble(conn::Conn& c, std::string bytes, std::chrono::milliseconds gap) {
  for (char ch : bytes) {
    // Each byte is written on its own; the first failed write, for instance after the server has
    // closed, returns false at once.
    auto [ec, n] = co_await conn::writeAll(c, asio::buffer(&ch, 1));
    if (ec) co_return false;
    co_await sleepFor(gap);
  }
  co_return true;
}

// A complete GET with no body; its answer ends with kAnswerEnd, the blank line after the head
// followed by the body "0".
constexpr std::string_view kRequest = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
constexpr std::string_view kAnswerEnd = "\r\n\r\n0";

TEST(HTTPServerTest, IdleKeepAliveConnectionIsClosed) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Served s(ex);
    auto client = s.connect(ex);
    // The client sends one request and then neither sends more nor closes, so only the idle limit
    // can end the connection.
    co_await conn::writeAll(*client, asio::buffer(kRequest));
    auto rest = co_await readToClose(*client);
    EXPECT_TRUE(rest) << "closed once idle";
    if (rest) {
      EXPECT_TRUE(rest->ends_with(kAnswerEnd)) << *rest;
    }
  });
}

// Clients that keep sending, too slowly: each is cut before it is done, and
// gets no answer.
TEST(HTTPServerTest, SlowHeadsAndBodiesAreCut) {
  struct Case {
    std::string name;
    std::string sentAtOnce;
    std::string dribbled;
    std::chrono::milliseconds gap;
  };
  // Each case outlasts a 300 ms limit. The dribbled head is 212 bytes at 20 ms, about 4.2 s. The
  // stalled body sends 3 of its 10 bytes and then nothing. The last body is 300 bytes at 10 ms,
  // about 3 s.
  const std::vector<Case> cases = {
      {"head dribbled", "GET /x HTTP/1.1\r\n", "X-Slow: " + std::string(200, 'a') + "\r\n\r\n", 20ms},
      {"body stalled", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "", 0ms},
      {"body one byte at a time", "POST /x HTTP/1.1\r\nContent-Length: 300\r\n\r\n", std::string(300, 'b'),
       10ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Served s(ex);
      auto client = s.connect(ex);
      co_await conn::writeAll(*client, asio::buffer(c.sentAtOnce));
      // Empty until dribble returns; the detached coroutine writes it through a reference, so the
      // wait below keeps it and c alive until then.
      std::optional<bool> allSent;
      asio::co_spawn(
          ex,
          [&, client]() -> asio::awaitable<void> { allSent = co_await dribble(*client, c.dribbled, c.gap); },
          asio::detached);
      auto rest = co_await readToClose(*client);
      EXPECT_TRUE(rest) << "closed";
      if (rest) {
        // An empty string means the server closed without sending a single byte of a response.
        EXPECT_EQ(*rest, "") << "without an answer";
      }
      while (!allSent)
        co_await sleepFor(10ms);
      // With nothing to dribble, dribble returns true at once, so only cases with dribbled bytes
      // can expect a failed write.
      if (!c.dribbled.empty()) {
        EXPECT_FALSE(*allSent) << "cut before the client was done";
      }
    });
  }
}

TEST(HTTPServerTest, BufferOfALargeHeadIsGivenBack) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Served s(ex);
    auto client = s.connect(ex);
    std::string head = "GET /x HTTP/1.1\r\nHost: a\r\n";
    // The loop stops once the head reaches kMaxHeaderBytes less 70 KiB; each line adds a little
    // over 60 KiB, so the final head stays below kMaxHeaderBytes less 9 KiB and is accepted.
    while (head.size() < kMaxHeaderBytes - 70 * 1024)
      head += "X-Fill: " + std::string(60 * 1024, 'f') + "\r\n";
    head += "\r\n";
    co_await conn::writeAll(*client, asio::buffer(head));
    // 200 bytes is room enough for the short answer to a GET with no body.
    std::string answer(200, '\0');
    auto [ec, n] = co_await conn::readSome(*client, asio::buffer(answer));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(answer.substr(0, n).ends_with(kAnswerEnd)) << answer.substr(0, n);
    co_await sleepFor(20ms);  // the server goes back to waiting for a request
    // Once the answer is sent and the connection is idle again, the server's buffered bytes must
    // fall below 64 KiB, far below the head it just read.
    EXPECT_LT(s.server->bufferedBytes(), 64u * 1024);
  });
}

TEST(HTTPServerTest, ShedIdleClosesTheLongestIdleFirst) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Served s(ex);
    auto older = s.connect(ex);
    co_await conn::writeAll(*older, asio::buffer(kRequest));
    // The 10 ms pauses make the older connection idle for longer than the newer one.
    co_await sleepFor(10ms);
    auto newer = s.connect(ex);
    co_await conn::writeAll(*newer, asio::buffer(kRequest));
    co_await sleepFor(10ms);
    // shedIdle(1) must report that it closed exactly one connection.
    EXPECT_EQ(s.server->shedIdle(1), 1u);
    auto olderRest = co_await readToClose(*older);
    // The older client first gets its answer and then the close.
    EXPECT_TRUE(olderRest && olderRest->ends_with(kAnswerEnd));
    // The newer one is still served.
    co_await conn::writeAll(*newer, asio::buffer(kRequest));
    std::string answer(200, '\0');
    auto [ec, n] = co_await conn::readSome(*newer, asio::buffer(answer));
    EXPECT_FALSE(ec);
    // find and rfind agree only when kAnswerEnd appears at most once in what this single read
    // returned.
    EXPECT_EQ(answer.substr(0, n).find(kAnswerEnd), answer.substr(0, n).rfind(kAnswerEnd));
  });
}

}  // namespace
}  // namespace korlan::http
