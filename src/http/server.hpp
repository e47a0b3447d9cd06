// The HTTP/1.1 server shared by the daemon and the agent: it takes its
// connections from a MuxListener and serves keep-alive requests on each
// until the client is done.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <unordered_set>

#include "conn/muxlistener.hpp"
#include "http/message.hpp"

namespace korlan::http {

// Limits on what one request may make the server hold in memory.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// How long a client may keep a connection without making progress.
struct ServerLimits {
  // Between requests, before the next one's first byte.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // From a head's first byte to its end.
  std::chrono::milliseconds head{std::chrono::seconds(10)};
  // A body gets `body`, plus `bodyStep` for every `bodyStepBytes` received, so
  // a large body may take long but one that stalls or dribbles is cut.
  std::chrono::milliseconds body{std::chrono::seconds(20)};
  std::chrono::milliseconds bodyStep{std::chrono::seconds(1)};
  std::size_t bodyStepBytes = 500;
  // A response write that moves no byte for this long ends the connection.
  std::chrono::milliseconds writeStall{std::chrono::seconds(30)};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(Handler handler, ServerLimits limits = {})
      : handler_(std::move(handler)), limits_(limits) {}

  // Serves every connection that `lis` hands over until it reports end of
  // file. `lis` must outlive the call.
  asio::awaitable<void> Serve(conn::MuxListener& lis);

  // Stops serving: closes the listener being served and every connection held.
  void Close();

  // Closes up to `n` connections waiting for a next request, longest idle
  // first, to free their descriptors for new clients; gives how many.
  std::size_t shedIdle(std::size_t n);

  // Bytes the connections' read buffers hold allocated.
  std::size_t bufferedBytes() const;

 private:
  struct Connection;
  asio::awaitable<void> serveConn(conn::ConnPtr c);
  void markIdle(Connection& c);
  void markBusy(Connection& c);

  Handler handler_;
  ServerLimits limits_;
  conn::MuxListener* listener_ = nullptr;
  std::unordered_set<Connection*> active_;
  std::list<Connection*> idle_;  // longest idle first
  bool closed_ = false;
};

}  // namespace korlan::http
