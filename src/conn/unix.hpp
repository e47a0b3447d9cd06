// Unix-domain stream sockets: the connection and the listener.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <sys/types.h>

#include <memory>
#include <string>

#include "conn/conn.hpp"

namespace korlan::conn {

class UnixConn final : public Conn, public std::enable_shared_from_this<UnixConn> {
 public:
  using Socket = asio::local::stream_protocol::socket;

  explicit UnixConn(Socket socket);
  // A connection a listener accepted: counted while it is open.
  struct Accepted {};
  UnixConn(Socket socket, Accepted);
  ~UnixConn() override;

  executor_type get_executor() override { return socket_.get_executor(); }
  void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void asyncWriteSome(ConstBuffers buffers, IoHandler handler) override;
  ErrorCode close() override;
  ErrorCode closeWrite() override;
  void asyncWaitHangup(WaitHandler handler) override;
  Addr localAddr() const override;
  Addr remoteAddr() const override;
  void setReadDeadline(Deadline d) override;
  void setWriteDeadline(Deadline d) override;

 private:
  struct Direction;
  void arm(std::unique_ptr<Direction>& dir, Deadline d);
  template <typename Start>
  void run(Direction* dir, IoHandler handler, Start start);

  Socket socket_;
  // Made when a deadline is first set: most connections never have one.
  std::unique_ptr<Direction> read_;
  std::unique_ptr<Direction> write_;
  bool counted_ = false;  // in UnixListener::openConnections until the first close
};

// Connects to a Unix stream socket, giving up after `timeout`. Errors read
// "dial unix <path>: <cause>".
asio::awaitable<utils::Result<ConnPtr>> dialUnix(asio::any_io_executor ex, const std::string& path,
                                                 std::chrono::milliseconds timeout);

class UnixListener {
 public:
  // Binds and listens on `path`, giving the socket file `mode` whatever the
  // umask. A socket file left behind by a dead process (nothing accepts on
  // it) is replaced; one that a live process serves is left alone and the
  // bind's address-in-use error is returned.
  static utils::Result<std::unique_ptr<UnixListener>> listen(asio::any_io_executor ex,
                                                             const std::string& path, mode_t mode);
  // Serves a socket that is already listening (one a service manager passed
  // on). Its file belongs to whoever made it: closing leaves it in place.
  static utils::Result<std::unique_ptr<UnixListener>> adopt(asio::any_io_executor ex, int fd);
  ~UnixListener();

  asio::awaitable<utils::Result<ConnPtr>> accept();
  // Closes once and removes the socket file (unless adopted); later calls do nothing.
  void close();
  bool closed() const { return closed_; }
  // Connections accepted by this process's listeners and not yet closed.
  static std::size_t openConnections();
  Addr addr() const { return {"unix", path_}; }
  asio::any_io_executor executor() { return acceptor_.get_executor(); }

 private:
  UnixListener(asio::local::stream_protocol::acceptor acceptor, std::string path, bool ownsFile = true);

  asio::local::stream_protocol::acceptor acceptor_;
  std::string path_;
  bool ownsFile_;
  bool closed_ = false;
};

}  // namespace korlan::conn
