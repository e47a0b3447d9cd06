#include "utils/proxy2streams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "conn/io.hpp"
#include "utils/die.hpp"

namespace korlan::utils {

namespace {

// Counts one direction's writes into the traffic, when there is one.
std::function<void(std::size_t)> counter(const std::shared_ptr<SpliceTraffic>& t, bool aToB) {
  if (!t) return {};
  return [t, aToB](std::size_t n) {
    (aToB ? t->aToB : t->bToA) += n;
    if (std::uint64_t* total = aToB ? t->aToBTotal : t->bToATotal) *total += n;
  };
}

// The first end wins: it is what ended the splice.
void ended(const std::shared_ptr<SpliceTraffic>& t, SpliceEnd end, ErrorCode ec) {
  if (!t || t->end) return;
  t->end = end;
  t->error = ec;
}

}  // namespace

asio::awaitable<void> Proxy2Streams(conn::ConnPtr a, conn::ConnPtr b, HalfClose halfClose,
                                    std::shared_ptr<SpliceTraffic> traffic) {
  auto ex = co_await asio::this_coro::executor;
  DieSignal over(ex);
  // The copies hold the connections and the signal: they may outlive this
  // call until the caller's closes end them.
  asio::co_spawn(
      ex,
      [a, b, over, traffic]() mutable -> asio::awaitable<void> {
        const auto count = counter(traffic, false);
        bool writeFailed = false;
        auto [ec, n] = co_await conn::copy(*a, *b, count, &writeFailed);
        if (!over.closed())
          ended(traffic, !ec ? SpliceEnd::bEnded : writeFailed ? SpliceEnd::aFailed : SpliceEnd::bFailed, ec);
        over.close();
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [a, b, over, halfClose, traffic]() mutable -> asio::awaitable<void> {
        const auto count = counter(traffic, true);
        bool writeFailed = false;
        auto [ec, n] = co_await conn::copy(*b, *a, count, &writeFailed);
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
