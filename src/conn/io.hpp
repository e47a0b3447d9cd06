// Coroutine helpers over a Conn. Each gives the error (empty on success) and
// the byte count, as the operation itself reports them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <tuple>

#include "conn/conn.hpp"

namespace korlan::conn {

using IoResult = std::tuple<ErrorCode, std::size_t>;

asio::awaitable<IoResult> readSome(Conn& c, asio::mutable_buffer b);
// Reads until the buffer is full; a short count comes with the error.
asio::awaitable<IoResult> readFull(Conn& c, asio::mutable_buffer b);
// Writes every byte or fails.
asio::awaitable<IoResult> writeAll(Conn& c, asio::const_buffer b);
// Copies from `src` to `dst` until `src` ends (success) or either fails; the
// count is of bytes written. The buffer starts small and grows with full
// reads, so an idle copy holds little memory. The bytes written are added to
// `counted` as they go; `writeFailed`, when given, tells whether a failure was
// the write's (else the read's).
struct ByteCounters {
  std::uint64_t* own = nullptr;    // this copy's count
  std::uint64_t* total = nullptr;  // a running total shared with others
};
asio::awaitable<IoResult> copy(Conn& dst, Conn& src, ByteCounters counted = {}, bool* writeFailed = nullptr);

}  // namespace korlan::conn
