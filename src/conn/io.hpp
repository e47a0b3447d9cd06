// Coroutine helpers over a Conn. Each gives the error (empty on success) and
// the byte count, as the operation itself reports them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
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
// reads, so an idle copy holds little memory. `written`, when given, hears of
// every write as it completes; `writeFailed`, when given, tells whether a
// failure was the write's (else the read's).
asio::awaitable<IoResult> copy(Conn& dst, Conn& src, const std::function<void(std::size_t)>& written = {},
                               bool* writeFailed = nullptr);

}  // namespace korlan::conn
