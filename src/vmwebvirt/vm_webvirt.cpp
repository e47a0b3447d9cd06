/*
 * Runs the container agent: it builds its HTTP routes and server, then keeps a session to the host
 * daemon open over a Unix socket. Start spawns the server on the multiplexed listener and then
 * loops. In each round dialTo connects, runs the handshake and opens a fenx server session, and
 * serveFenx pushes that session's accepted streams into the listener. The loop then waits for the
 * session's die signal before dialling again. The notification loop is spawned once, after the
 * first registration. Close ends everything through dieCh_.
 */
#include "vmwebvirt/vm_webvirt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "conn/unix.hpp"
#include "fenx/mux.hpp"
#include "metrics/agent.hpp"
#include "utils/sleep.hpp"
#include "vmwebvirt/registration.hpp"

namespace korlan::vmwebvirt {

using namespace asio::experimental::awaitable_operators;

// client_ is built from targetAddr_ and timing_ after both are set, because they are declared
// before it.
VmWebVirt::VmWebVirt(asio::any_io_executor ex, std::string targetAddr, Timing timing, Container container)
    : targetAddr_(std::move(targetAddr)),
      timing_(timing),
      container_(std::move(container)),
      client_(targetAddr_, std::chrono::seconds(10), timing_.notifyTimeout),
      httpLis_(ex, {"unix", "dummy addr"}),
      dieCh_(ex) {}

std::shared_ptr<VmWebVirt> VmWebVirt::NewVmWebVirt(asio::any_io_executor ex, std::string targetAddr,
                                                   Timing timing, Container container) {
  std::shared_ptr<VmWebVirt> v(new VmWebVirt(ex, std::move(targetAddr), timing, std::move(container)));
  v->router_.Handle("GET", "/api/webvirtcloud/test/",
                    [](const http::Request&, http::Response& resp) -> asio::awaitable<void> {
                      resp.body = "test wevirtcloud";
                      co_return;
                    });
  // A weak pointer: the handler lives in this object's own router, so a strong one would keep the
  // agent alive forever.
  v->router_.Handle("GET", "/api/webvirtcloud/metrics",
                    [weak = std::weak_ptr<VmWebVirt>(v)](const http::Request&,
                                                         http::Response& resp) -> asio::awaitable<void> {
                      auto self = weak.lock();
                      if (!self) co_return;
                      resp.setHeader("Content-Type", std::string(metrics::kContentType));
                      resp.body = metrics::agent().render(self->fenxSrv_ && !self->fenxSrv_->IsClosed());
                    });
  v->httpServer_ = std::make_shared<http::Server>(
      [weak = std::weak_ptr<VmWebVirt>(v)](const http::Request& req,
                                           http::Response& resp) -> asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->ServeHTTP(req, resp);
      });
  return v;
}

asio::awaitable<void> VmWebVirt::ServeHTTP(const http::Request& req, http::Response& resp) {
  co_await router_.ServeHTTP(req, resp);
}

asio::awaitable<void> VmWebVirt::Start() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex, [self]() -> asio::awaitable<void> { co_await self->httpServer_->Serve(self->httpLis_); },
      asio::detached);
  // A signal closed at once: waiting on it returns immediately, so the first attempt, and each one
  // after a failure, starts without waiting for a session to end.
  utils::DieSignal fired(ex);
  fired.close();
  utils::DieSignal waitOn = fired;
  bool waitBeforeDial = false;
  bool notificationStarted = false;
  for (;;) {
    // Waits for Close or for the current session to die; after a failed dial waitOn is the closed
    // signal, so this returns at once.
    co_await (dieCh_.wait() || waitOn.wait());
    if (dieCh_.closed()) co_return;
    // The first attempt goes at once, and so does the first after a session
    // ended; an attempt after a failed one waits. Close does not cut a pause.
    if (waitBeforeDial) co_await utils::sleepFor(timing_.retryPause);
    waitBeforeDial = true;
    auto died = co_await dialTo();
    metrics::agent().registrations.record(died.has_value());
    if (!died) {
      waitOn = fired;
      continue;
    }
    co_await utils::sleepFor(timing_.afterRegister);
    if (!notificationStarted) {  // once per process, however often we register
      notificationStarted = true;
      asio::co_spawn(ex, notifyToDaemonLoop(), asio::detached);
    }
    // The next round waits on this session's die signal, and its dial goes without a pause.
    waitOn = *died;
    waitBeforeDial = false;
  }
}

asio::awaitable<utils::Result<utils::DieSignal>> VmWebVirt::dialTo() {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await conn::dialUnix(ex, targetAddr_, timing_.connectTimeout);
  if (!c) co_return utils::fail(c.error());
  auto registered = co_await handshake(**c, std::string(kChildName), timing_.replyDeadline);
  if (!registered) {
    (*c)->close();
    co_return utils::fail(registered.error());
  }
  // The previous session is closed before the new one replaces it in fenxSrv_.
  if (fenxSrv_) fenxSrv_->Close();
  auto sess = fenx::Session::Server(*c, &fenx::SharedConfig());
  if (!sess) {
    fenxSrv_.reset();
    (*c)->close();
    co_return utils::fail(sess.error());
  }
  fenxSrv_ = *sess;
  ++metrics::agent().sessions;
  // Each session gets its own accept task, which ends at its first failed Accept.
  asio::co_spawn(ex, serveFenx(fenxSrv_), asio::detached);
  co_return fenxSrv_->GetDieCh();
}

asio::awaitable<void> VmWebVirt::serveFenx(std::shared_ptr<fenx::Session> sess) {
  auto self = shared_from_this();
  for (;;) {
    auto stream = co_await sess->Accept();
    if (!stream) co_return;
    auto put = co_await httpLis_.PutConn(*stream);
    // A stream that the listener refuses is closed here, and the loop keeps accepting.
    if (!put) (*stream)->close();
  }
}

void VmWebVirt::Close() {
  // Repeat calls do nothing; the first closes the stop signal, the session, the listener and the
  // server, in that order.
  if (once_) return;
  once_ = true;
  dieCh_.close();
  if (fenxSrv_) fenxSrv_->Close();
  (void)httpLis_.Close();
  httpServer_->Close();
}

}  // namespace korlan::vmwebvirt
