/*
 * Each helper wraps the Conn in a ConnStream so Asio's read and write operations can drive it.
 * kTuple makes them hand back the error and the count instead of throwing. copy chains readSome
 * and writeAll in a loop.
 */
#include "conn/io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <vector>

#include "conn/conn_stream.hpp"

namespace korlan::conn {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kCopyFirst = 2048;
constexpr std::size_t kCopyMax = 64 * 1024;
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

asio::awaitable<IoResult> copy(Conn& dst, Conn& src, ByteCounters counted, bool* writeFailed) {
  std::vector<char> buf(kCopyFirst);
  std::size_t total = 0;
  for (;;) {
    auto [rec, n] = co_await readSome(src, asio::buffer(buf));
    // Data that arrived together with a read error is still written before that error ends the
    // copy.
    if (n > 0) {
      auto [wec, w] = co_await writeAll(dst, asio::buffer(buf.data(), n));
      total += w;
      if (counted.own) *counted.own += w;
      if (counted.total) *counted.total += w;
      if (wec) {
        if (writeFailed) *writeFailed = true;
        co_return IoResult{wec, total};
      }
      // Doubles only after a read fills the buffer: 2048, 4096 and so on up to 65536, where it
      // stops.
      if (n == buf.size() && buf.size() < kCopyMax) buf.resize(buf.size() * 2);
    }
    // End of stream is the normal finish and reports success.
    if (rec == asio::error::eof) co_return IoResult{ErrorCode{}, total};
    if (rec) co_return IoResult{rec, total};
  }
}

}  // namespace korlan::conn
