// The child registry: registration, lookup and forwarding.
#include <cstdint>

#include "conn/io.hpp"
#include "conn/proxy2streams.hpp"
#include "daemon/debug.hpp"
#include "daemon/server.hpp"
#include "fenx/mux.hpp"
#include "metrics/daemon.hpp"
#include "models/records.hpp"

namespace korlan::daemon {

asio::awaitable<void> KorlanServer::registChildDaemon(std::shared_ptr<conn::HTTPConn> c,
                                                      std::string_view rest) {
  auto self = shared_from_this();
  // The child's name ends at the first "/" of the rest of the path.
  const std::string name(rest.substr(0, rest.find('/')));
  if (name.size() > kMaxChildName) {  // refused like any other bad registration
    c->close();
    co_return;
  }

  // A 4-byte little-endian length, then the JSON, in two writes.
  const std::string body = models::encode(models::ChildDaemonConnected{"Ok"});
  const auto len = static_cast<std::uint32_t>(body.size());
  const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                                  static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
  auto [pec, pn] = co_await conn::writeAll(*c, asio::buffer(prefix));
  if (pec) {
    c->close();
    co_return;
  }
  auto [bec, bn] = co_await conn::writeAll(*c, asio::buffer(body));
  if (bec) {
    c->close();
    co_return;
  }

  auto sess = fenx::Session::Client(c, &fenx::SharedConfig());
  if (!sess) {
    c->close();
    log().Warnln("fenx client failed, err=", sess.error());
    co_return;
  }
  if (auto old = childDaemons_.find(name); old != childDaemons_.end())
    old->second.client->Close(fenx::CloseReason::replaced);
  // A dead child's entry goes with its session: a client that registers and
  // leaves, again and again under new names, must not grow the registry.
  auto reclaim = std::make_shared<utils::DieSignal::Subscription>(
      (*sess)->GetDieCh().onClose([weak = weak_from_this(), name, session = sess->get()] {
        auto server = weak.lock();
        if (!server) return;
        auto it = server->childDaemons_.find(name);
        if (it != server->childDaemons_.end() && it->second.client.get() == session)
          server->childDaemons_.erase(it);
      }));
  childDaemons_.insert_or_assign(name, VmChildDaemon{c, *sess, std::move(reclaim)});
  metrics::daemon().watchSession(name, *sess);
  log().Debugln("regist child daemon childName=", name);
}

std::optional<VmChildDaemon> KorlanServer::getChildDaemon(std::string_view name) {
  auto it = childDaemons_.find(name);
  if (it == childDaemons_.end()) return std::nullopt;
  if (it->second.client->IsClosed()) {
    it->second.client->Close();
    childDaemons_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

asio::awaitable<void> VmChildDaemon::forwardTo(conn::ConnPtr conn, conn::SpliceTotals totals,
                                               std::shared_ptr<conn::SpliceTraffic> traffic) const {
  auto stream = co_await client->Open();
  if (!stream) {
    conn->close();
    co_return;
  }
  // The replayed first request is the first thing to cross: the child gets
  // the connection exactly as the client sent it.
  co_await conn::Proxy2Streams(conn, *stream, conn::HalfClose::yes, totals, std::move(traffic));
  (*stream)->close();
  conn->close();
}

}  // namespace korlan::daemon
