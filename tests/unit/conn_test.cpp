/*
 * Tests for the connection layer over in-process Unix socket pairs. They cover sniffing the first
 * HTTP request head and replaying the recorded bytes, parsing and validating heads, and read
 * deadlines and hang-up watches on UnixConn. They also cover splicing streams with Proxy2Streams
 * and handing connections over through MuxListener. Peers that may block on a full socket run as
 * detached coroutines so the code under test reads at the same time. Races are bounded with ||
 * against sleepFor, and the variant index tells which side finished first.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/httpconn.hpp"
#include "conn/io.hpp"
#include "conn/muxlistener.hpp"
#include "conn/proxy2streams.hpp"
#include "conn/request_head.hpp"
#include "conn/unix.hpp"
#include "support/loop.hpp"

namespace korlan::conn {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::runLoop;
using testing::sleepFor;

// The two ends are joined to each other, so bytes written to one are read from the other with no
// listener or path.
std::pair<ConnPtr, ConnPtr> connPair(asio::any_io_executor ex) {
  UnixConn::Socket a(ex), b(ex);
  asio::local::connect_pair(a, b);
  return {std::make_shared<UnixConn>(std::move(a)), std::make_shared<UnixConn>(std::move(b))};
}

asio::awaitable<void> send(Conn& c, std::string_view bytes) {
  auto [ec, n] = co_await writeAll(c, asio::buffer(bytes));
  EXPECT_FALSE(ec);
}

// The string is cut to the count actually read, so a short read also shows up in the comparison
// that follows.
asio::awaitable<std::string> readN(Conn& c, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await readFull(c, asio::buffer(out));
  EXPECT_FALSE(ec) << ec.message();
  out.resize(got);
  co_return out;
}

constexpr std::string_view kHead = "GET /api/x?size=3 HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST(HTTPConnTest, SniffParsesTheFirstRequest) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = connPair(ex);
    // The path comes back percent-decoded while rawQuery keeps its text as sent, leading zeros
    // included.
    co_await send(*client, "GET /api/a%20b/?size=0103&x=1 HTTP/1.1\r\nHost: example\r\n\r\n");
    auto hc = co_await HTTP(server);
    EXPECT_TRUE(hc.has_value());
    if (!hc) co_return;
    const auto& req = *(*hc)->Request;
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/api/a b/");
    EXPECT_EQ(req.rawQuery, "size=0103&x=1");
    EXPECT_EQ((*hc)->Host(), "example");
  });
}

TEST(HTTPConnTest, ReplayGivesEveryRecordedByteOnceThenTheSocket) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = connPair(ex);
    // The sniffer reads ahead: the bytes after the head are recorded too.
    std::string first = std::string(kHead) + "abc";
    co_await send(*client, first);
    auto sniffed = co_await HTTP(server);
    EXPECT_TRUE(sniffed.has_value());
    if (!sniffed) co_return;
    auto hc = *sniffed;

    // An empty read returns 0 and keeps the record.
    auto [ec0, n0] = co_await readSome(*hc, asio::mutable_buffer());
    EXPECT_FALSE(ec0);
    EXPECT_EQ(n0, 0u);

    // A large destination gets only the recorded bytes, not the socket's.
    co_await send(*client, "def");
    // The pause lets "def" reach the socket first, so the check shows a read stops at the record's
    // end instead of adding socket bytes.
    co_await sleepFor(5ms);
    std::string big(64 * 1024, '\0');
    auto [ec1, n1] = co_await readSome(*hc, asio::buffer(big));
    EXPECT_FALSE(ec1);
    EXPECT_EQ(big.substr(0, n1), first);

    // Then the socket, with nothing lost or repeated.
    auto rest = co_await readN(*hc, 3);
    EXPECT_EQ(rest, "def");
  });
}

TEST(HTTPConnTest, SmallReadsWalkTheRecordInOrder) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = connPair(ex);
    co_await send(*client, kHead);
    auto hc = co_await HTTP(server);
    EXPECT_TRUE(hc.has_value());
    if (!hc) co_return;
    co_await send(*client, "tail");
    std::string all;
    // A seven-byte buffer forces many reads, checking that the record is handed out in order and
    // then the socket's bytes follow.
    char b[7];
    while (all.size() < kHead.size() + 4) {
      auto [ec, n] = co_await readSome(**hc, asio::buffer(b));
      EXPECT_FALSE(ec);
      if (ec) break;
      all.append(b, n);
    }
    EXPECT_EQ(all, std::string(kHead) + "tail");
  });
}

TEST(HTTPConnTest, SniffLeavesTheBodyInTheSocket) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = connPair(ex);
    // A body announced far larger than what arrives: the sniff must not wait
    // for it or read it into memory.
    const std::string sent = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\n12345";
    co_await send(*client, sent);
    auto hc = co_await HTTP(server);
    EXPECT_TRUE(hc.has_value());
    if (!hc) co_return;
    // The five body bytes come back through the replay, so they were recorded while the announced
    // remainder was never awaited.
    auto replay = co_await readN(**hc, sent.size());
    EXPECT_EQ(replay, sent);
  });
}

TEST(HTTPConnTest, SniffFailures) {
  struct Case {
    std::string bytes;
    bool closeAfter;
  };
  // Built from kMaxHeadBytes so it exceeds the head limit whatever that constant is.
  std::string oversized = "GET /x HTTP/1.1\r\nX: ";
  oversized.append(kMaxHeadBytes + 10, 'a').append("\r\n\r\n");
  const std::vector<Case> cases = {
      {"\x16\x03\x01 not http at all\r\n\r\n", false},
      {"GET /x HTTP/1.1\r\nHost: a\r\n", true},  // the client closes before the head ends
      {"GET relative HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {oversized, false},
  };
  for (const auto& c : cases) {
    runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [client, server] = connPair(ex);
      // The writer runs beside the sniff because the oversized input may not fit in the socket
      // buffer; writing first could then block forever.
      asio::co_spawn(
          ex,
          [&, client = client]() -> asio::awaitable<void> {
            co_await writeAll(*client, asio::buffer(c.bytes));
            // Closing the write side gives the sniffer end of file before the blank line.
            if (c.closeAfter) client->closeWrite();
          },
          asio::detached);
      auto hc = co_await HTTP(server);
      EXPECT_FALSE(hc.has_value()) << c.bytes.substr(0, 40);
    });
  }
}

TEST(HTTPConnTest, OversizedHeadIsRejectedAsSuch) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = connPair(ex);
    std::string head = "GET /x HTTP/1.1\r\nX: " + std::string(2 * kMaxHeadBytes, 'a') + "\r\n\r\n";
    asio::co_spawn(
        ex,
        [&, client = client]() -> asio::awaitable<void> { co_await writeAll(*client, asio::buffer(head)); },
        asio::detached);
    auto hc = co_await HTTP(server);
    EXPECT_FALSE(hc.has_value());
    if (!hc) {
      // The error is checked by code, so a long head must fail as too large and not as some other
      // parse error.
      EXPECT_TRUE(hc.error().is(utils::Errc::headTooLarge)) << hc.error().text();
    }
    // Closing the client ends the detached writer's pending write, which nobody reads once the
    // sniff has failed.
    client->close();
  });
}

TEST(RequestHeadTest, EndIsFoundWithAnyLineEnds) {
  for (std::string_view head : {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\nHost: a\n\n",
                                "GET / HTTP/1.1\r\nHost: a\n\r\n", "GET / HTTP/1.1\nHost: a\r\n\n"}) {
    // The offset is just past the blank line whatever mix of CRLF and bare LF ends the lines, so
    // the body is excluded.
    EXPECT_EQ(findHeadEnd(std::string(head) + "body\n\n"), head.size()) << head;
  }
  for (std::string_view partial : {"GET / HTTP/1.1\r\nHost: a\r\n", "GET / HTTP/1.1\r\nHost: a\r\n\r"}) {
    // Without the blank line, or with a final CR still missing its LF, the head is not complete
    // yet.
    EXPECT_EQ(findHeadEnd(partial), std::string_view::npos) << partial;
  }
  // Resumed from where a shorter read stopped.
  std::string_view split = "GET / HTTP/1.1\r\n\r\n";
  // The second argument is where the search resumes; starting three bytes before the end, inside
  // the terminator, still reports its end.
  EXPECT_EQ(findHeadEnd(split, split.size() - 3), split.size());
}

TEST(RequestHeadTest, ParsesTheRequestLineAndTheFirstHost) {
  const std::string longValue(100 * 1024, 'v');
  // The header name matches regardless of case and its value loses surrounding spaces and tabs.
  // The second Host is ignored, and the 100 KiB field is parsed with its length reported in
  // longestField.
  const std::string head = "PUT /a?b HTTP/1.0\nX-Long: " + longValue + "\r\nhOsT: \t one \t\nHost: two\n\n";
  auto parsed = parseRequestHead(head);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->method, "PUT");
  EXPECT_EQ(parsed->target, "/a?b");
  EXPECT_EQ(parsed->host, "one");
  EXPECT_EQ(parsed->longestField, longValue.size());
  // withCRLF turns each bare LF into CRLF and leaves existing CRLF pairs as they are.
  EXPECT_EQ(withCRLF("A\nB\r\nC\n\n"), "A\r\nB\r\nC\r\n\r\n");
}

TEST(RequestHeadTest, RefusesMalformedHeads) {
  // Besides the annotated cases: a doubled or trailing space or a bad version in the request line,
  // a lower-case protocol name, a non-token byte in the method, DEL in the target, and a blank
  // line before the request.
  for (std::string_view head : {
           "GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n",  // obs-fold
           "GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n",        // control byte
           "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",          // bare CR
           "GET / HTTP/1.1\r\nX : a\r\n\r\n",            // space before the colon
           "GET / HTTP/1.1\r\nno colon\r\n\r\n",
           "GET / HTTP/1.1\r\n: empty name\r\n\r\n",
           "GET  / HTTP/1.1\r\n\r\n",
           "GET / HTTP/1.1 \r\n\r\n",
           "GET / HTTP/11\r\n\r\n",
           "GET / http/1.1\r\n\r\n",
           "G(T / HTTP/1.1\r\n\r\n",
           "GET /\x7f HTTP/1.1\r\n\r\n",
           "\r\nGET / HTTP/1.1\r\n\r\n",
       }) {
    EXPECT_FALSE(parseRequestHead(head).has_value()) << head;
  }
}

TEST(HTTPConnTest, SniffRoutesBareLFAndLongHeaderLines) {
  const std::string longLine = "X-Long: " + std::string(100 * 1024, 'v');
  // A 100 KiB header line still lets the sniff succeed, and in both cases the replay returns the
  // bytes exactly as sent, bare LFs included.
  for (const std::string& sent : {std::string("GET /api/a?x HTTP/1.1\nHost: h\n\n"),
                                  "GET /api/a?x HTTP/1.1\r\n" + longLine + "\r\nHost: h\r\n\r\nbody"}) {
    runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [client, server] = connPair(ex);
      asio::co_spawn(
          ex, [&, client = client]() -> asio::awaitable<void> { co_await send(*client, sent); },
          asio::detached);
      auto hc = co_await HTTP(server);
      EXPECT_TRUE(hc.has_value());
      if (!hc) co_return;
      EXPECT_EQ((*hc)->Request->path, "/api/a");
      EXPECT_EQ((*hc)->Request->rawQuery, "x");
      EXPECT_EQ((*hc)->Host(), "h");
      auto replayed = co_await readN(**hc, sent.size());
      EXPECT_EQ(replayed, sent);
    });
  }
}

TEST(UnixConnTest, ReadDeadlineFailsWithTimeoutAndCanBeCleared) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = connPair(ex);
    // Once the deadline has passed, every read fails with Errc::timeout until it is replaced; the
    // empty time point clears it.
    server->setReadDeadline(Clock::now() + 20ms);
    char b[4];
    auto [ec, n] = co_await readSome(*server, asio::buffer(b));
    EXPECT_EQ(ec, utils::ErrorCode(utils::Errc::timeout));
    // Still expired: the next read fails at once.
    std::tie(ec, n) = co_await readSome(*server, asio::buffer(b));
    EXPECT_EQ(ec, utils::ErrorCode(utils::Errc::timeout));
    server->setReadDeadline({});
    co_await send(*client, "ok");
    std::tie(ec, n) = co_await readSome(*server, asio::buffer(b));
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string_view(b, n), "ok");
  });
}

asio::awaitable<ErrorCode> hangup(Conn& c) {
  // as_tuple returns the error as part of the result instead of throwing, so callers can check for
  // a clean close.
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(ErrorCode)>(
      [&c](auto handler) { c.asyncWaitHangup(std::move(handler)); }, token);
  co_return ec;
}

TEST(UnixConnTest, HangupIsAFullCloseNotAHalfClose) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = connPair(ex);
    client->closeWrite();
    // Index 1 means the 100 ms timer won, so closing only the write side did not count as a
    // hang-up.
    auto first = co_await (hangup(*server) || sleepFor(100ms));
    EXPECT_EQ(first.index(), 1u) << "a half-close is no hang-up";
    auto closeSoon = [c = client]() -> asio::awaitable<void> {
      co_await sleepFor(10ms);
      c->close();
      // The long sleep keeps this side from finishing first, leaving the hang-up as the only way
      // to reach index 0.
      co_await sleepFor(5s);
    };
    auto second = co_await (hangup(*server) || closeSoon());
    EXPECT_EQ(second.index(), 0u);
    if (second.index() == 0) {
      EXPECT_FALSE(std::get<0>(second)) << "the waiting watch sees the close";
    }
    // A hang-up already seen is reported at once to a new watch instead of being waited for again.
    auto ec = co_await hangup(*server);
    EXPECT_FALSE(ec) << "a watch begun afterwards sees it at once";
  });
}

TEST(UnixConnTest, HangupOfTheSniffedConnection) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = connPair(ex);
    co_await send(*client, kHead);
    auto sniffed = co_await HTTP(server);
    EXPECT_TRUE(sniffed.has_value());
    client->close();
    // The sniffed wrapper passes the watch to its socket, so the peer's close is seen through it.
    auto ec = co_await hangup(**sniffed);
    EXPECT_FALSE(ec);
  });
}

// A client that sends its request and leaves while the other side never
// answers: the splice is over, and the caller's closes release both.
TEST(Proxy2StreamsTest, OverWhenTheClientLeavesAndNobodyAnswers) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, a] = connPair(ex);
    auto [b, child] = connPair(ex);
    co_await send(*client, "request");
    client->close();
    // With half-close the answer is waited for while the client is still there.
    auto splice = co_await (conn::Proxy2Streams(a, b, conn::HalfClose::yes) || sleepFor(5s));
    EXPECT_EQ(splice.index(), 0u);
    auto crossed = co_await readN(*child, 7);
    EXPECT_EQ(crossed, "request") << "what the client sent crossed first";
    a->close();
    b->close();
    child->close();
  });
}

TEST(MuxListenerTest, HandOverIsUnbuffered) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    MuxListener lis(ex, {"unix", "dummy addr"});
    auto [a, b] = connPair(ex);
    bool put = false;
    asio::co_spawn(
        ex,
        [&, a = a]() -> asio::awaitable<void> {
          auto st = co_await lis.PutConn(a);
          put = st.has_value();
        },
        asio::detached);
    // Nobody accepts yet, so the put must still be pending after this pause.
    co_await sleepFor(10ms);
    EXPECT_FALSE(put) << "a put completes only when an accept takes the connection";
    auto got = co_await lis.Accept();
    EXPECT_TRUE(got.has_value());
    if (got) {
      // Accept hands out the very object that was put, not a copy or wrapper.
      EXPECT_EQ(got->get(), a.get());
    }
    // The short sleep lets the put coroutine resume after the accept completed it.
    co_await sleepFor(1ms);
    EXPECT_TRUE(put);
  });
}

TEST(MuxListenerTest, CloseEndsWaitsWithEOFAndOnlyOnce) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    MuxListener lis(ex, {"unix", "dummy addr"});
    auto [a, b] = connPair(ex);
    std::optional<utils::Status> put;
    asio::co_spawn(
        ex, [&, a = a]() -> asio::awaitable<void> { put = co_await lis.PutConn(a); }, asio::detached);
    co_await sleepFor(5ms);
    EXPECT_TRUE(lis.Close().has_value());
    co_await sleepFor(1ms);
    EXPECT_TRUE(put && !*put && put->error().is(asio::error::eof)) << "a waiting put gets end of file";
    // The put coroutine has ended and dropped its captured copy, so only the test's own reference
    // remains.
    EXPECT_EQ(a.use_count(), 1) << "the listener keeps no copy: the connection is the caller's alone";

    // A second Close fails with its own error text, while the first one succeeded.
    auto again = lis.Close();
    EXPECT_FALSE(again.has_value());
    if (!again) {
      EXPECT_EQ(again.error().text(), "already die");
    }

    // After Close, both Accept and a new PutConn fail without waiting.
    auto acc = co_await lis.Accept();
    EXPECT_FALSE(acc.has_value());
    if (!acc) {
      EXPECT_EQ(acc.error().text(), "EOF");
    }
    auto late = co_await lis.PutConn(b);
    EXPECT_FALSE(late.has_value()) << "after close a put returns end of file at once";
  });
}

}  // namespace
}  // namespace korlan::conn
