#include "conn/io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "conn/conn_stream.hpp"

namespace korlan::conn {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<IoResult> readSome(Conn& c, asio::mutable_buffer b) {
  ConnStream s(c);
  co_return co_await s.async_read_some(b, kTuple);
}

asio::awaitable<IoResult> readFull(Conn& c, asio::mutable_buffer b) {
  ConnStream s(c);
  co_return co_await asio::async_read(s, b, kTuple);
}

asio::awaitable<IoResult> writeAll(Conn& c, asio::const_buffer b) {
  ConnStream s(c);
  co_return co_await asio::async_write(s, b, kTuple);
}

}  // namespace korlan::conn
