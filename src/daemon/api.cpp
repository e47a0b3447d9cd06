// The daemon's own routes.
#include "daemon/host_facts.hpp"
#include "daemon/resp_helper.hpp"
#include "daemon/server.hpp"
#include "metrics/daemon.hpp"
#include "version.hpp"

namespace korlan::daemon {

void KorlanServer::registerRoutes() {
  // A fixed "test" body with the default status.
  router_.Handle("GET", "/api/test/",
                 [](const http::Request&, http::Response& resp) -> asio::awaitable<void> {
                   resp.body = "test";
                   co_return;
                 });
  registerMetricsRoute();

  // router_ is a member and holds these routes, so they keep only a weak reference: once the
  // server is gone they fail with brokenPipe, which wrapJSON turns into an error reply.
  std::weak_ptr<KorlanServer> weak = weak_from_this();
  router_.Handle(
      "GET", "/api/korlan/running/",
      wrapJSON([weak](const http::Request&, http::Response& resp) -> asio::awaitable<utils::Status> {
        auto self = weak.lock();
        if (!self) co_return utils::fail(utils::Errc::brokenPipe);
        // The liveness test neither closes nor drops a dead entry.
        auto child = self->childDaemons_.find("webvirtcloud");
        models::RunningStatusResponse reply;
        reply.Result = models::RunningStatusResult{
            self->bootArgs_, std::string(kVersion), self->vfioArgs_,
            child != self->childDaemons_.end() && !child->second.client->IsClosed()};
        RespJson(0, models::encode(reply), resp);
        co_return utils::Status{};
      }));

  router_.Handle(
      "POST", "/api/korlan/webvirtcloud/startup/",
      wrapJSON([weak](const http::Request& req, http::Response& resp) -> asio::awaitable<utils::Status> {
        auto self = weak.lock();
        if (!self) co_return utils::fail(utils::Errc::brokenPipe);
        auto startup = models::decodeStartupRequest(req.body);
        if (!startup) co_return utils::fail(startup.error());
        // Taken before the bring-up, so the recorded duration covers WebvirtStartup; successes and
        // failures are both recorded.
        const auto began = metrics::Clock::now();
        auto wired = co_await self->WebvirtStartup(*startup);
        metrics::daemon().bringUps.record(wired.has_value(), began);
        if (!wired) co_return utils::fail(wired.error());
        // A failed lookup or a port of 0 does not fail the startup: the reply carries
        // kDefaultWebPort instead.
        auto port = co_await getWebVirtCloudPort();
        models::WebvirtcloudStartupResponse reply;
        reply.Result = models::WebvirtcloudStartupResult{
            self->bootArgs_, port && *port != 0 ? *port : models::kDefaultWebPort, self->vfioArgs_};
        RespJson(0, models::encode(reply), resp);
        co_return utils::Status{};
      }));
}

}  // namespace korlan::daemon
