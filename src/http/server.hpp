// The HTTP/1.1 server shared by the daemon and the agent: it takes its
// connections from a MuxListener and serves keep-alive requests on each
// until the client is done.
#pragma once

#include <memory>
#include <unordered_set>

#include "conn/muxlistener.hpp"
#include "http/message.hpp"

namespace korlan::http {

// Limits on what one request may make the server hold in memory.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(Handler handler) : handler_(std::move(handler)) {}

  // Serves every connection that `lis` hands over until it reports end of
  // file. `lis` must outlive the call.
  asio::awaitable<void> Serve(conn::MuxListener& lis);

  // Stops serving: closes the listener being served and every connection held.
  void Close();

 private:
  asio::awaitable<void> serveConn(conn::ConnPtr c);

  Handler handler_;
  conn::MuxListener* listener_ = nullptr;
  std::unordered_set<conn::ConnPtr> active_;
  bool closed_ = false;
};

}  // namespace korlan::http
