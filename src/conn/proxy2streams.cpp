#include "conn/proxy2streams.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include "conn/io.hpp"
#include "utils/die.hpp"

namespace korlan::conn {

namespace {

// What a client that hung up had sent still crosses if `b` takes it within
// this time; a peer that stops reading holds the client no longer.
constexpr auto kHangupGrace = std::chrono::seconds(5);

// What the copies and the watch on `a` share.
struct Splice {
  Splice(asio::any_io_executor ex, std::shared_ptr<SpliceTraffic> t)
      : over(std::move(ex)), traffic(std::move(t)) {}
  utils::DieSignal over;
  std::shared_ptr<SpliceTraffic> traffic;
  bool sent = false;  // everything a sent has been passed on to b
  bool hungUp = false;
  std::unique_ptr<asio::steady_timer> grace;  // made when a hangs up with more to pass on

  // The first end wins: it is what ended the splice.
  void end(SpliceEnd why, ErrorCode ec = {}) {
    if (over.closed()) return;
    if (traffic && !traffic->end) {
      traffic->end = why;
      traffic->error = ec;
    }
    over.close();
  }
};

// Where one direction's writes are counted (the copy holds the traffic meanwhile).
ByteCounters counters(const SpliceTotals& totals, const std::shared_ptr<SpliceTraffic>& t, bool aToB) {
  if (aToB) return {t ? &t->aToB : nullptr, totals.aToB};
  return {t ? &t->bToA : nullptr, totals.bToA};
}

}  // namespace

asio::awaitable<void> Proxy2Streams(ConnPtr a, ConnPtr b, HalfClose halfClose, SpliceTotals totals,
                                    std::shared_ptr<SpliceTraffic> traffic) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Splice>(ex, std::move(traffic));
  // The copies hold the connections and the shared state: they may outlive
  // this call until the caller's closes end them.
  asio::co_spawn(
      ex,
      [a, b, s, totals]() -> asio::awaitable<void> {
        bool writeFailed = false;
        auto [ec, n] = co_await copy(*a, *b, counters(totals, s->traffic, false), &writeFailed);
        s->end(!ec ? SpliceEnd::bEnded : writeFailed ? SpliceEnd::aFailed : SpliceEnd::bFailed, ec);
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [a, b, s, halfClose, totals]() -> asio::awaitable<void> {
        bool writeFailed = false;
        auto [ec, n] = co_await copy(*b, *a, counters(totals, s->traffic, true), &writeFailed);
        if (!ec && halfClose == HalfClose::yes) {
          b->closeWrite();  // a is done sending; b answers, then ends
          s->sent = true;
          if (s->hungUp) s->end(SpliceEnd::aEnded);
          co_return;
        }
        s->end(!ec ? SpliceEnd::aEnded : writeFailed ? SpliceEnd::bFailed : SpliceEnd::aFailed, ec);
      },
      asio::detached);
  // Once a's peer is gone nobody is left to answer. The watch is a plain
  // callback rather than a task: thousands of forwarded connections each
  // carry one.
  asio::cancellation_signal stopWatch;
  a->asyncWaitHangup(asio::bind_cancellation_slot(stopWatch.slot(), [s](ErrorCode ec) {
    if (ec || s->over.closed()) return;  // cannot tell, or over already
    s->hungUp = true;
    if (s->sent) return s->end(SpliceEnd::aEnded);
    s->grace = std::make_unique<asio::steady_timer>(s->over.executor(), kHangupGrace);
    s->grace->async_wait([weak = std::weak_ptr<Splice>(s)](ErrorCode ec) {
      if (auto live = weak.lock(); live && !ec) live->end(SpliceEnd::aEnded);
    });
  }));
  co_await s->over.wait();
  stopWatch.emit(asio::cancellation_type::terminal);
}

}  // namespace korlan::conn
