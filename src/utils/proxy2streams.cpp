#include "utils/proxy2streams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "conn/io.hpp"
#include "utils/die.hpp"

namespace korlan::utils {

namespace {

// Where one direction's writes are counted (the copy holds `t` meanwhile).
conn::ByteCounters counters(const SpliceTotals& totals, const std::shared_ptr<SpliceTraffic>& t, bool aToB) {
  if (aToB) return {t ? &t->aToB : nullptr, totals.aToB};
  return {t ? &t->bToA : nullptr, totals.bToA};
}

// The first end wins: it is what ended the splice.
void ended(const std::shared_ptr<SpliceTraffic>& t, SpliceEnd end, ErrorCode ec) {
  if (!t || t->end) return;
  t->end = end;
  t->error = ec;
}

}  // namespace

asio::awaitable<void> Proxy2Streams(conn::ConnPtr a, conn::ConnPtr b, HalfClose halfClose,
                                    SpliceTotals totals, std::shared_ptr<SpliceTraffic> traffic) {
  auto ex = co_await asio::this_coro::executor;
  DieSignal over(ex);
  // The copies hold the connections and the signal: they may outlive this
  // call until the caller's closes end them.
  asio::co_spawn(
      ex,
      [a, b, over, totals, traffic]() mutable -> asio::awaitable<void> {
        bool writeFailed = false;
        auto [ec, n] = co_await conn::copy(*a, *b, counters(totals, traffic, false), &writeFailed);
        if (!over.closed())
          ended(traffic, !ec ? SpliceEnd::bEnded : writeFailed ? SpliceEnd::aFailed : SpliceEnd::bFailed, ec);
        over.close();
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [a, b, over, halfClose, totals, traffic]() mutable -> asio::awaitable<void> {
        bool writeFailed = false;
        auto [ec, n] = co_await conn::copy(*b, *a, counters(totals, traffic, true), &writeFailed);
        if (!ec && halfClose == HalfClose::yes) {
          b->closeWrite();  // a is done sending; b answers, then ends
          co_return;
        }
        if (!over.closed())
          ended(traffic, !ec ? SpliceEnd::aEnded : writeFailed ? SpliceEnd::bFailed : SpliceEnd::aFailed, ec);
        over.close();
      },
      asio::detached);
  co_await over.wait();
}

}  // namespace korlan::utils
