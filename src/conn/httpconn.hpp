// Sniffing: read a connection's first HTTP request head while recording every
// byte taken from the socket, then hand the connection on with those bytes
// ready to be read again. Whoever takes it over reads it from its first byte.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "conn/conn.hpp"

namespace korlan::conn {

// A first request head larger than this closes the connection.
inline constexpr std::size_t kMaxHeadBytes = 1 << 20;

// What routing needs of the first request.
struct FirstRequest {
  std::string method;
  std::string target;    // as written on the request line
  std::string path;      // percent-decoded
  std::string rawQuery;  // as written, without "?"
  std::string host;      // the Host header
};

// The socket and the bytes recorded while its first request was read.
struct sharedConn {
  ConnPtr conn;
  // Recorded bytes and the replay position; none once drained, for good.
  std::optional<std::string> vhostBuf;
  std::size_t readPos = 0;
};

// A connection together with its parsed first request. Reads replay every
// recorded byte, then read the socket; everything else acts on the socket.
class HTTPConn final : public Conn {
 public:
  HTTPConn(ConnPtr conn, std::string record, FirstRequest request);

  std::optional<FirstRequest> Request;

  std::string Host() const { return Request ? Request->host : std::string(); }
  void Free() { Request.reset(); }

  executor_type get_executor() override { return shared_.conn->get_executor(); }
  // A read is served from the record while it has unread bytes (never
  // topped up from the socket in the same call); an empty read keeps it.
  void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void asyncWriteSome(ConstBuffers buffers, IoHandler handler) override {
    shared_.conn->asyncWriteSome(buffers, std::move(handler));
  }
  ErrorCode close() override { return shared_.conn->close(); }
  ErrorCode closeWrite() override { return shared_.conn->closeWrite(); }
  void asyncWaitHangup(WaitHandler handler) override { shared_.conn->asyncWaitHangup(std::move(handler)); }
  Addr localAddr() const override { return shared_.conn->localAddr(); }
  Addr remoteAddr() const override { return shared_.conn->remoteAddr(); }
  void setReadDeadline(Deadline d) override { shared_.conn->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { shared_.conn->setWriteDeadline(d); }

 private:
  // A read takes its bytes from the record and moves the replay position in
  // one step of the event loop: no other read can see the record half-read.
  sharedConn shared_;
};

// Reads and parses the first request head of `c`. Only the bytes read while
// parsing the head are recorded (read-ahead included); the body stays in the
// socket. On failure the caller still owns `c`.
asio::awaitable<utils::Result<std::shared_ptr<HTTPConn>>> HTTP(ConnPtr c);

}  // namespace korlan::conn
