// The container agent: registers with the host daemon as the child daemon
// "webvirtcloud", serves the connections the daemon forwards to it, and dials
// again whenever its session ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "conn/muxlistener.hpp"
#include "fenx/session.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "utils/die.hpp"
#include "utils/paths.hpp"
#include "vmwebvirt/libvirt_defaults.hpp"
#include "vmwebvirt/web_console.hpp"

namespace korlan::vmwebvirt {

namespace asio = boost::asio;

inline constexpr std::string_view kChildName = "webvirtcloud";

// The pauses of the reconnect and notification loops, and the handshake's limits.
struct Timing {
  std::chrono::milliseconds retryPause{8000};     // after a failed attempt
  std::chrono::milliseconds afterRegister{1000};  // after a registration
  std::chrono::milliseconds connectTimeout{8000};
  std::chrono::milliseconds replyDeadline{10000};
  std::chrono::milliseconds notifyRetry{5000};  // after a failed startup notification
  // A startup notification not answered by then has failed. The daemon's
  // side runs shell steps of at most 60 s in all.
  std::chrono::milliseconds notifyTimeout{120000};
};

// What the agent provisions in its container.
struct Container {
  std::string kvm{utils::kKvmDevice};
  std::string vfio{utils::kVfioDevice};
  WebConsole console{std::string(utils::kConsoleDbconfig)};
  LibvirtFiles libvirt{std::string(utils::kNetDefaultXml), std::string(utils::kNetBr0Xml)};
};

class VmWebVirt : public std::enable_shared_from_this<VmWebVirt> {
 public:
  static std::shared_ptr<VmWebVirt> NewVmWebVirt(asio::any_io_executor ex, std::string targetAddr,
                                                 Timing timing = {}, Container container = {});

  // Serves and keeps registering until Close; run it on a task of its own.
  asio::awaitable<void> Start();
  // Stops the agent, once: the loop ends at its next wait.
  void Close();

  asio::awaitable<void> ServeHTTP(const http::Request& req, http::Response& resp);

 private:
  VmWebVirt(asio::any_io_executor ex, std::string targetAddr, Timing timing, Container container);

  // Brings the container into service after the first registration: tells
  // the daemon what the container has, gets the network wired in, then
  // provisions the web console, the bridge and libvirt. Repeats every
  // notifyRetry until one attempt succeeds.
  asio::awaitable<void> notifyToDaemonLoop();
  asio::awaitable<utils::Status> notifyToDaemon();

  // One connection and registration attempt: the new session's die signal.
  asio::awaitable<utils::Result<utils::DieSignal>> dialTo();
  // Hands every stream the session accepts to the HTTP server.
  asio::awaitable<void> serveFenx(std::shared_ptr<fenx::Session> sess);

  std::string targetAddr_;
  Timing timing_;
  Container container_;
  http::Client client_;  // the daemon's API, for the notification
  http::Router router_;
  conn::MuxListener httpLis_;
  std::shared_ptr<http::Server> httpServer_;
  // The current session: replaced and closed within one step of the event
  // loop, so an accept task never sees a half-replaced one.
  std::shared_ptr<fenx::Session> fenxSrv_;
  bool once_ = false;
  utils::DieSignal dieCh_;
};

}  // namespace korlan::vmwebvirt
