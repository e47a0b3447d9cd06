// The one connection interface. Unix sockets, sniffed connections that replay
// their first bytes, and multiplexed streams all implement it, so the HTTP
// server, the listeners, the splice and the clients work on any of them.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "utils/error.hpp"

namespace korlan::conn {

namespace asio = boost::asio;
using utils::ErrorCode;

using IoHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
using WaitHandler = asio::any_completion_handler<void(ErrorCode)>;
using Clock = std::chrono::steady_clock;
// A point on the monotonic clock; the zero value means "no deadline".
using Deadline = Clock::time_point;

struct Addr {
  std::string network;  // "unix"
  std::string address;
};

// Up to eight buffers of one gathered write (headers and body in one call).
class ConstBuffers {
 public:
  static constexpr std::size_t kMax = 8;
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;

  ConstBuffers() = default;
  template <typename Sequence>
  static ConstBuffers from(const Sequence& seq) {
    ConstBuffers out;
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq) && out.n_ < kMax;
         ++it) {
      asio::const_buffer b(*it);
      if (b.size() != 0) out.bufs_[out.n_++] = b;
    }
    return out;
  }
  // False when full (the buffer is not added); empty buffers are skipped.
  bool push(asio::const_buffer b) {
    if (b.size() == 0) return true;
    if (n_ == kMax) return false;
    bufs_[n_++] = b;
    return true;
  }
  const_iterator begin() const { return bufs_.data(); }
  const_iterator end() const { return bufs_.data() + n_; }
  std::size_t count() const { return n_; }
  std::size_t size() const { return asio::buffer_size(*this); }

 private:
  std::array<asio::const_buffer, kMax> bufs_{};
  std::size_t n_ = 0;
};

class Conn {
 public:
  using executor_type = asio::any_io_executor;

  virtual ~Conn() = default;
  virtual executor_type get_executor() = 0;

  // Reads at least one byte (or none for an empty buffer); end of stream is
  // asio::error::eof. Completion never happens inside the call.
  virtual void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void asyncWriteSome(ConstBuffers buffers, IoHandler handler) = 0;

  // Pending operations fail; the connection cannot be used again.
  virtual ErrorCode close() = 0;
  // Ends the sending direction only (FIN); reading goes on.
  virtual ErrorCode closeWrite() = 0;

  // Completes without error once the peer has hung up entirely: it closed
  // both directions or the connection failed (a half-close is not enough).
  // It reads nothing. Cancelled through the handler's cancellation slot.
  // Connections that cannot tell fail it with operation_not_supported.
  virtual void asyncWaitHangup(WaitHandler handler) {
    asio::post(get_executor(),
               [h = std::move(handler)]() mutable { std::move(h)(asio::error::operation_not_supported); });
  }

  virtual Addr localAddr() const = 0;
  virtual Addr remoteAddr() const = 0;

  // A deadline applies to the operations started after it was set (and, on
  // sockets, to the one pending). An expired one fails them with Errc::timeout.
  virtual void setReadDeadline(Deadline d) = 0;
  virtual void setWriteDeadline(Deadline d) = 0;
  void setDeadline(Deadline d) {
    setReadDeadline(d);
    setWriteDeadline(d);
  }
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace korlan::conn
