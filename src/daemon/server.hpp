// The host daemon's server: the accept loop on the daemon socket, the front
// door that routes each connection by its first request, and the daemon's
// own HTTP server fed through a MuxListener.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "conn/httpconn.hpp"
#include "conn/muxlistener.hpp"
#include "conn/unix.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "utils/die.hpp"

namespace korlan::daemon {

namespace asio = boost::asio;

// A client gets this long from its accept to send a complete request head.
inline constexpr std::chrono::seconds kHeadDeadline{10};

class KorlanServer : public std::enable_shared_from_this<KorlanServer> {
 public:
  static utils::Result<std::shared_ptr<KorlanServer>> NewVmServer(std::unique_ptr<conn::UnixListener> lis);

  // Starts the accept loop and the HTTP server as tasks; returns at once.
  void Start();
  // Closes, once: the HTTP server, its listener, the socket listener (which
  // removes the socket file), and last the die signal.
  utils::Status Close();
  const utils::DieSignal& DieCh() const { return dieCh_; }

  asio::awaitable<void> ServeHTTP(const http::Request& req, http::Response& resp);

  // Tuning for tests: the front door's head deadline.
  void setHeadDeadline(std::chrono::milliseconds d) { headDeadline_ = d; }

 private:
  KorlanServer(std::unique_ptr<conn::UnixListener> lis, asio::any_io_executor ex);

  asio::awaitable<void> serveMain();
  asio::awaitable<void> serveMainConn(conn::ConnPtr c);
  // Discards the registration request (its "size" bytes). The error is what
  // the front door logs; the connection is closed by the caller.
  asio::awaitable<std::optional<utils::Error>> registration(conn::HTTPConn& hc, std::string_view rest,
                                                            bool hasRest);

  std::unique_ptr<conn::UnixListener> mainListener_;
  conn::MuxListener httpLis_;
  http::Router router_;
  std::shared_ptr<http::Server> httpServer_;
  std::string bootArgs_;
  std::string vfioArgs_;
  bool once_ = false;  // Close has run
  utils::DieSignal dieCh_;
  std::chrono::milliseconds headDeadline_ = kHeadDeadline;
};

}  // namespace korlan::daemon
