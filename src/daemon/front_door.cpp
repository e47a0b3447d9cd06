// The front door: what one accepted connection is, by its first request.
#include <array>

#include "conn/httpconn.hpp"
#include "conn/io.hpp"
#include "daemon/access_log.hpp"
#include "daemon/debug.hpp"
#include "daemon/route.hpp"
#include "daemon/server.hpp"
#include "metrics/daemon.hpp"
#include "utils/url.hpp"

namespace korlan::daemon {

asio::awaitable<void> KorlanServer::serveMainConn(conn::ConnPtr c) {
  auto self = shared_from_this();
  // The head deadline runs from here; it is cleared once the head is in, so slow bodies and long
  // streams are not cut off.
  c->setReadDeadline(conn::Clock::now() + kHeadDeadline);
  // busy_ covers only the sniff; Drain also counts requests in the HTTP server through ServeHTTP's
  // BusyMark.
  ++busy_;
  auto sniffed = co_await conn::HTTP(c);
  --busy_;
  if (!sniffed) {
    metrics::daemon().headFailed(sniffed.error());
    c->close();
    co_return;
  }
  std::shared_ptr<conn::HTTPConn> hc = std::move(*sniffed);
  std::optional<utils::Error> err;
  bool handedOver = false;
  hc->setReadDeadline({});

  auto route = routeOf(hc->Request->path);
  std::optional<VmChildDaemon> child;
  // A candidate with no live child falls through to the API server: "/api/metrics" goes to the
  // daemon's own route unless a child "metrics" is registered.
  if (route.kind == Route::child) child = getChildDaemon(route.piece);
  if (route.kind == Route::registration) {
    metrics::daemon().accepted(metrics::Route::registration);
    auto discarded = co_await discardRegistration(*hc, route.hasPiece);
    if (discarded.registers) {
      handedOver = true;
      co_await registChildDaemon(hc, route.piece);
    } else {
      err = std::move(discarded.err);
    }
  } else if (child) {
    handedOver = true;
    // record lives until forwardTo returns, so its destructor writes the access line after the
    // splice is over.
    ForwardRecord record(route.piece, *hc->Request);  // counts the bytes, logs the access line
    co_await child->forwardTo(hc, record.totals(), record.traffic());
  } else {
    metrics::daemon().accepted(metrics::Route::api);
    auto put = co_await httpLis_.PutConn(hc);
    if (put) {
      handedOver = true;
    } else {
      err = put.error();
    }
  }
  log().Debugln("serve main, err=", err);
  // Whatever was not handed on to a registration, a child or the HTTP server is closed here,
  // whether it failed or not.
  if (!handedOver) hc->close();
}

asio::awaitable<KorlanServer::Discarded> KorlanServer::discardRegistration(conn::HTTPConn& hc, bool hasName) {
  // No "size" in the query returns registers false with no error: the front door closes the
  // connection without logging a cause.
  auto size = utils::queryValue(hc.Request->rawQuery, "size");
  if (!size) co_return Discarded{};
  auto n = parseInt64(*size);
  // A size that does not parse, such as "12x", fails with "parsing \"12x\": invalid syntax".
  if (!n) co_return Discarded{false, n.error()};
  // The replay starts at the request's first byte, so this consumes exactly
  // the child's request however far the sniffer read ahead.
  std::array<char, 4096> scratch;
  // Reads in chunks of at most 4096: a size of 10000 reads 4096, 4096, then 1808. A size of zero
  // or less reads nothing.
  for (long long left = *n; left > 0;) {
    auto chunk = static_cast<std::size_t>(std::min<long long>(left, scratch.size()));
    auto [ec, got] = co_await conn::readFull(hc, asio::buffer(scratch.data(), chunk));
    if (ec) co_return Discarded{false, utils::Error(ec)};
    left -= static_cast<long long>(got);
  }
  // Without a name after "/api/register/" the request is consumed but nothing registers.
  co_return Discarded{hasName, std::nullopt};
}

}  // namespace korlan::daemon
