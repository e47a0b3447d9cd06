// GET /api/metrics: the daemon's metrics in the Prometheus text format. Like
// every path under /api/, a child registered as "metrics" comes first.
#include <vector>

#include "daemon/server.hpp"
#include "metrics/daemon.hpp"

namespace korlan::daemon {

void KorlanServer::registerMetricsRoute() {
  router_.Handle(
      "GET", "/api/metrics",
      [weak = weak_from_this()](const http::Request&, http::Response& resp) -> asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        std::vector<metrics::ChildLive> live;
        for (const auto& [name, child] : self->childDaemons_) {
          live.push_back({name, child.client->NumStreams(),
                          std::chrono::duration<double>(child.client->GetRTT()).count(),
                          !child.client->IsClosed()});
        }
        resp.setHeader("Content-Type", std::string(metrics::kContentType));
        resp.body = metrics::daemon().render(conn::UnixListener::openConnections(), live);
      });
}

}  // namespace korlan::daemon
