// Lets Asio's and Beast's algorithms run on any Conn: a type-erased stream
// whose operations forward to the connection's virtual ones.
#pragma once

#include <boost/asio/async_result.hpp>

#include "conn/conn.hpp"

namespace korlan::conn {

class ConnStream {
 public:
  using executor_type = Conn::executor_type;

  explicit ConnStream(Conn& c) : conn_(&c) {}

  executor_type get_executor() { return conn_->get_executor(); }
  Conn& conn() { return *conn_; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [](auto handler, Conn* c, asio::mutable_buffer b) { c->asyncReadSome(b, std::move(handler)); }, token,
        conn_, firstBuffer(buffers));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [](auto handler, Conn* c, ConstBuffers b) { c->asyncWriteSome(b, std::move(handler)); }, token, conn_,
        ConstBuffers::from(buffers));
  }

 private:
  // A read fills one buffer: the first that has room.
  template <typename MutableBufferSequence>
  static asio::mutable_buffer firstBuffer(const MutableBufferSequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }

  Conn* conn_;
};

}  // namespace korlan::conn
