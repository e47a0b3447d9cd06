/*
 * Unit tests for the utilities: error texts and wrapping, a close-once signal, an unbuffered
 * hand-over, a merging notification, and request-target and query parsing. Coroutine tests run
 * inside runLoop on its executor. They spawn detached coroutines and use short sleeps so those
 * coroutines reach their waits before the test checks any state. DieSignal is the shared stop
 * source that Handover and Notify waits take, and a closed one ends those waits with a failing
 * result.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/loop.hpp"
#include "utils/die.hpp"
#include "utils/handover.hpp"
#include "utils/notify.hpp"
#include "utils/url.hpp"

namespace korlan::utils {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::runLoop;
using testing::sleepFor;

TEST(ErrorTest, FixedTextsAndWrapping) {
  EXPECT_EQ(Error(Errc::brokenPipe).text(), "broken pipe");
  EXPECT_EQ(Error(Errc::timeout).text(), "i/o timeout");
  EXPECT_TRUE(Error(Errc::timeout).timeout());
  EXPECT_TRUE(Error(Errc::timeout).temporary());
  EXPECT_FALSE(Error(Errc::brokenPipe).timeout());
  EXPECT_EQ(Error(boost::asio::error::eof).text(), "EOF");

  Error wrapped = Error(Errc::brokenPipe).wrap("writeFrame");
  EXPECT_EQ(wrapped.text(), "writeFrame: broken pipe");
  EXPECT_TRUE(wrapped.is(Errc::brokenPipe)) << "wrapping keeps the code";
  // An empty Status renders as "<nil>", and a failed one renders as its message text.
  EXPECT_EQ(errText(Status{}), "<nil>");
  EXPECT_EQ(errText(Status(fail(Error::message("x")))), "x");
}

TEST(DieSignalTest, ClosesOnceAndWakesEveryWaiter) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    DieSignal die(ex);
    int woke = 0;
    auto waiter = [&]() -> asio::awaitable<void> {
      co_await die.wait();
      ++woke;
    };
    asio::co_spawn(ex, waiter(), asio::detached);
    asio::co_spawn(ex, waiter(), asio::detached);
    // Without this sleep the check of woke would pass even if neither waiter had started.
    co_await sleepFor(5ms);
    EXPECT_EQ(woke, 0);
    EXPECT_FALSE(die.closed());
    EXPECT_TRUE(die.close());
    // close returns true only for the call that actually closed the signal.
    EXPECT_FALSE(die.close()) << "a second close reports it was closed";
    co_await sleepFor(5ms);
    EXPECT_EQ(woke, 2);
    co_await die.wait();  // a closed signal does not wait
  });
}

TEST(DieSignalTest, SubscriptionsRunAtCloseOnlyWhileAlive) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    DieSignal die(ex);
    int kept = 0, dropped = 0;
    // The callback stays registered only while the returned handle lives, so the handle from the
    // inner block cancels its callback when it goes out of scope.
    auto keep = die.onClose([&] { ++kept; });
    {
      auto gone = die.onClose([&] { ++dropped; });
    }
    // The copy shares state with die, so closing it runs die's live subscriptions and makes
    // die.closed() true.
    DieSignal copy = die;  // copies are the same signal
    copy.close();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_TRUE(die.closed());
    auto late = die.onClose([&] { ++kept; });
    EXPECT_EQ(kept, 1) << "a subscription on a closed signal never runs";
    co_return;
  });
}

TEST(DieSignalTest, WaitIsCancellableBesideAnotherEvent) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    DieSignal die(ex);
    // The || operator races both awaitables and cancels the loser. An index of 1 means the sleep
    // finished first, and cancelling the wait does not close the signal.
    auto r = co_await (die.wait() || sleepFor(5ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_FALSE(die.closed());
  });
}

TEST(HandoverTest, SendCompletesOnlyWhenTaken) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    DieSignal die(ex);
    Handover<std::shared_ptr<int>> h(ex);
    bool sent = false;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { sent = co_await h.send(std::make_shared<int>(7), die); },
        asio::detached);
    // The 10ms sleep gives the sender time to block, so a sent flag that is still false shows send
    // finishes only on a matching receive.
    co_await sleepFor(10ms);
    EXPECT_FALSE(sent) << "nothing waits inside an unbuffered hand-over";
    auto v = co_await h.receive(die);
    EXPECT_TRUE(v && **v == 7);
    // The sender resumes on a later turn of the loop after receive takes the value, so the test
    // yields before checking sent.
    co_await sleepFor(1ms);
    EXPECT_TRUE(sent);
    // trySend succeeds only when a receiver is already waiting.
    EXPECT_FALSE(h.trySend(std::make_shared<int>(1))) << "no receiver is waiting";
  });
}

TEST(HandoverTest, DieEndsBothSidesAndKeepsTheValueWithItsOwner) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    DieSignal die(ex);
    Handover<std::shared_ptr<int>> h(ex);
    auto value = std::make_shared<int>(3);
    std::optional<bool> sent;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { sent = co_await h.send(value, die); }, asio::detached);
    // The sender is blocked when die closes, so send yields false and must release its reference,
    // bringing value's use count back to 1.
    co_await sleepFor(5ms);
    die.close();
    co_await sleepFor(5ms);
    EXPECT_EQ(sent, false);
    EXPECT_EQ(value.use_count(), 1) << "the failed send holds no copy";
    auto got = co_await h.receive(die);
    EXPECT_FALSE(got) << "a closed die ends a receive at once";
  });
}

TEST(NotifyTest, PostsMergeIntoOneSlot) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    DieSignal die(ex);
    Notify n(ex);
    EXPECT_FALSE(n.tryTake());
    n.post();
    n.post();  // merged with the pending one
    // The wait consumes the pending post, and tryTake then finds nothing left.
    bool took = co_await n.wait(die);
    EXPECT_TRUE(took);
    EXPECT_FALSE(n.tryTake());
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await sleepFor(5ms);
          n.post();
        },
        asio::detached);
    took = co_await n.wait(die);
    EXPECT_TRUE(took) << "a waiter wakes on a later post";
    die.close();
    // With die closed, wait returns false instead of blocking.
    took = co_await n.wait(die);
    EXPECT_FALSE(took);
  });
}

TEST(UrlTest, RequestTargets) {
  struct Case {
    std::string_view target, method, path, query;
    bool ok;
  };
  // Each row gives a target, a method, the expected percent-decoded path and raw query, and
  // whether parsing succeeds. Absolute-form targets give the path after the host, and "*" with
  // OPTIONS and an authority with CONNECT parse with an empty path.
  const Case cases[] = {
      {"/api/test/", "GET", "/api/test/", "", true},
      {"/api/register/webvirtcloud/?size=0103", "GET", "/api/register/webvirtcloud/", "size=0103", true},
      {"/a%20b/%2F?x=%zz", "GET", "/a b//", "x=%zz", true},  // the query is kept raw
      {"/a+b", "GET", "/a+b", "", true},
      {"/api/x#y?q", "GET", "/api/x#y", "q", true},  // a request carries no fragment: '#' is path
      {"*", "OPTIONS", "*", "", true},
      {"http://localhost", "GET", "", "", true},
      {"http://localhost/api/x?y", "GET", "/api/x", "y", true},
      {"localhost:80", "CONNECT", "", "", true},
      {"/bad%zz", "GET", "", "", false},
      {"/bad%2", "GET", "", "", false},
      {"relative/path", "GET", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = parseRequestURI(c.target, c.method);
    // ASSERT stops the test on a mismatch, so r is never dereferenced when it is empty.
    ASSERT_EQ(r.has_value(), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(r->path, c.path) << c.target;
    EXPECT_EQ(r->rawQuery, c.query) << c.target;
  }
}

// A bare key gives an empty value, and '+' and percent escapes are decoded. A key found in no
// valid pair gives nullopt.
TEST(UrlTest, QueryValues) {
  EXPECT_EQ(queryValue("size=0103", "size"), "0103");
  EXPECT_EQ(queryValue("a=1&size=2&size=3", "size"), "2") << "the first value";
  EXPECT_EQ(queryValue("size=a+b%21", "size"), "a b!");
  EXPECT_EQ(queryValue("size", "size"), "");
  EXPECT_EQ(queryValue("x=1;size=2", "size"), std::nullopt) << "a pair with ';' is not valid";
  EXPECT_EQ(queryValue("size=%zz&size=4", "size"), "4") << "a malformed pair is skipped";
  EXPECT_EQ(queryValue("", "size"), std::nullopt);
}

}  // namespace
}  // namespace korlan::utils
