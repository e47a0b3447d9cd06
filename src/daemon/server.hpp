// The host daemon's server: the accept loop on the daemon socket, the front
// door that routes each connection by its first request, and the daemon's
// own HTTP server fed through a MuxListener.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "conn/httpconn.hpp"
#include "conn/muxlistener.hpp"
#include "conn/proxy2streams.hpp"
#include "conn/unix.hpp"
#include "fenx/session.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "models/records.hpp"
#include "utils/async_mutex.hpp"
#include "utils/die.hpp"

namespace korlan::daemon {

namespace asio = boost::asio;

// A client gets this long from its accept to send a complete request head.
inline constexpr std::chrono::seconds kHeadDeadline{10};

// A registered child daemon: its connection and the multiplexer session over
// it, in which the host daemon opens one stream per forwarded connection.
// A child's name is a path piece: longer ones are refused like any other bad
// registration, so nobody can make the registry hold megabytes of names.
inline constexpr std::size_t kMaxChildName = 255;

struct VmChildDaemon {
  conn::ConnPtr c;  // owned by the session: closing the session closes it
  std::shared_ptr<fenx::Session> client;
  // Drops this entry when the session dies.
  std::shared_ptr<utils::DieSignal::Subscription> reclaim;

  // Carries the whole connection over to the child, byte for byte, and
  // returns when the forwarding is over; the connection is closed by then.
  // The bytes go to `totals` as they move; `traffic`, when given, keeps this
  // connection's own count and how it ended.
  asio::awaitable<void> forwardTo(conn::ConnPtr conn, conn::SpliceTotals totals = {},
                                  std::shared_ptr<conn::SpliceTraffic> traffic = nullptr) const;
};

// Counts itself in a counter while it lives.
class BusyMark {
 public:
  explicit BusyMark(std::size_t& n) : n_(n) { ++n_; }
  ~BusyMark() { --n_; }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  std::size_t& n_;
};

class KorlanServer : public std::enable_shared_from_this<KorlanServer> {
 public:
  static utils::Result<std::shared_ptr<KorlanServer>> NewVmServer(std::unique_ptr<conn::UnixListener> lis);

  // Starts the accept loop and the HTTP server as tasks; returns at once.
  void Start();
  // Closes, once: the HTTP server, its listener, the socket listener (which
  // removes the socket file), and last the die signal.
  utils::Status Close();
  const utils::DieSignal& DieCh() const { return dieCh_; }
  // Stops taking connections, then waits (at most `grace`) until those taken
  // have had their first answer. A restart under socket activation loses
  // nothing this way: what arrives meanwhile waits in the listen backlog.
  asio::awaitable<void> Drain(std::chrono::milliseconds grace);

  asio::awaitable<void> ServeHTTP(const http::Request& req, http::Response& resp);

  // The live child registered under `name`; a dead entry is closed and dropped.
  std::optional<VmChildDaemon> getChildDaemon(std::string_view name);

  // Wires the running container into the host network: the veth pair, its
  // inner end in the container's namespace, its outer end in `uci`'s port list.
  asio::awaitable<utils::Status> WebvirtStartup(const models::WebvirtcloudStartupRequest& req);

 private:
  KorlanServer(std::unique_ptr<conn::UnixListener> lis, asio::any_io_executor ex);

  void registerRoutes();
  void registerMetricsRoute();  // metrics_route.cpp
  asio::awaitable<utils::Status> webvirtDockerStartup(const models::WebvirtcloudStartupRequest& req);

  asio::awaitable<void> serveMain();
  asio::awaitable<void> serveMainConn(conn::ConnPtr c);
  // Consumes a registration request ("size" bytes from its first byte).
  struct Discarded {
    bool registers = false;           // go on to register the child
    std::optional<utils::Error> err;  // else: what the front door logs
  };
  asio::awaitable<Discarded> discardRegistration(conn::HTTPConn& hc, bool hasName);
  // Answers the registration and keeps the child's session under its name.
  // The connection ends up in the session or closed.
  asio::awaitable<void> registChildDaemon(std::shared_ptr<conn::HTTPConn> c, std::string_view rest);

  std::unique_ptr<conn::UnixListener> mainListener_;
  conn::MuxListener httpLis_;
  http::Router router_;
  std::shared_ptr<http::Server> httpServer_;
  // On the one event loop the map is only touched between suspensions, so
  // lookups, replacements and the reclaim of dead entries never interleave.
  std::map<std::string, VmChildDaemon, std::less<>> childDaemons_;
  std::string bootArgs_;  // read once, when built
  std::string vfioArgs_;
  utils::AsyncMutex webvirtMu_;  // one network bring-up at a time
  bool once_ = false;            // Close has run
  std::size_t busy_ = 0;         // connections being sniffed, requests being answered (for Drain)
  utils::DieSignal dieCh_;
};

}  // namespace korlan::daemon
