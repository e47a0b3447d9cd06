#include "daemon/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/httpconn.hpp"
#include "conn/io.hpp"
#include "daemon/access_log.hpp"
#include "daemon/debug.hpp"
#include "daemon/host_facts.hpp"
#include "daemon/route.hpp"
#include "metrics/daemon.hpp"
#include "utils/paths.hpp"
#include "utils/url.hpp"

namespace korlan::daemon {

namespace {
// Back-off after a failed accept (out of descriptors, memory, ...).
constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
// Idle connections closed at once when descriptors run out, so that a new
// client (and whatever serving it opens) finds room.
constexpr std::size_t kShedOnExhaustion = 4;

bool outOfDescriptors(const utils::Error& e) {
  namespace errc = boost::system::errc;
  return e.code() == errc::too_many_files_open || e.code() == errc::too_many_files_open_in_system;
}
}  // namespace

KorlanServer::KorlanServer(std::unique_ptr<conn::UnixListener> lis, asio::any_io_executor ex)
    : mainListener_(std::move(lis)), httpLis_(ex, mainListener_->addr()), webvirtMu_(ex), dieCh_(ex) {}

utils::Result<std::shared_ptr<KorlanServer>> KorlanServer::NewVmServer(
    std::unique_ptr<conn::UnixListener> lis) {
  auto ex = lis->executor();
  std::shared_ptr<KorlanServer> s(new KorlanServer(std::move(lis), ex));
  // The server is its HTTP server's handler; a weak reference keeps the two
  // from owning each other.
  s->httpServer_ = std::make_shared<http::Server>(
      [weak = std::weak_ptr<KorlanServer>(s)](const http::Request& req,
                                              http::Response& resp) -> asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->ServeHTTP(req, resp);
      });
  // Facts that cannot be read stay empty; the daemon runs on without them.
  if (auto boot = GrubRunningCommand(std::string(utils::kProcCmdline))) s->bootArgs_ = std::move(*boot);
  s->vfioArgs_ = readVfioArgs(std::string(utils::kVfioPciOptions));
  s->registerRoutes();
  return s;
}

void KorlanServer::Start() {
  auto ex = mainListener_->executor();
  asio::co_spawn(ex, serveMain(), asio::detached);
  asio::co_spawn(
      ex,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        co_await self->httpServer_->Serve(self->httpLis_);
      },
      asio::detached);
}

utils::Status KorlanServer::Close() {
  if (once_) return {};
  once_ = true;
  httpServer_->Close();
  (void)httpLis_.Close();  // the HTTP server closed it already: "already die"
  mainListener_->close();
  // Closing a session drops its entry: close from a list of our own.
  std::vector<std::shared_ptr<fenx::Session>> sessions;
  for (auto& [name, child] : childDaemons_)
    sessions.push_back(child.client);
  for (auto& s : sessions)
    s->Close();
  dieCh_.close();
  return {};
}

asio::awaitable<void> KorlanServer::ServeHTTP(const http::Request& req, http::Response& resp) {
  BusyMark busy(busy_);
  co_await router_.ServeHTTP(req, resp);
}

asio::awaitable<void> KorlanServer::serveMain() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoffTimer(ex);
  auto backoff = kAcceptBackoffFirst;
  for (;;) {
    auto c = co_await mainListener_->accept();
    if (c) {
      backoff = kAcceptBackoffFirst;
      asio::co_spawn(ex, serveMainConn(std::move(*c)), asio::detached);
      continue;
    }
    log().Warnln("serve main err=", c.error());
    if (mainListener_->closed()) break;
    if (outOfDescriptors(c.error()) && httpServer_->shedIdle(kShedOnExhaustion) > 0) continue;
    // Running out of descriptors or memory passes; keep serving once it does.
    backoffTimer.expires_after(backoff);
    co_await backoffTimer.async_wait(asio::as_tuple(asio::use_awaitable));
    backoff = std::min(backoff * 2, kAcceptBackoffMax);
  }
  mainListener_->close();
}

}  // namespace korlan::daemon
