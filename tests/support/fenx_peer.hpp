// Fixtures for multiplexer tests: a session over one end of a socket pair,
// and a raw peer on the other end that reads and writes frames by hand.
#pragma once

#include <boost/asio/local/connect_pair.hpp>

#include <string>

#include "conn/io.hpp"
#include "conn/unix.hpp"
#include "fenx/frame.hpp"
#include "fenx/session.hpp"
#include "fenx/stream.hpp"

namespace korlan::testing {

namespace asio = boost::asio;

inline std::pair<conn::ConnPtr, conn::ConnPtr> connPair(asio::any_io_executor ex) {
  conn::UnixConn::Socket a(ex), b(ex);
  asio::local::connect_pair(a, b);
  return {std::make_shared<conn::UnixConn>(std::move(a)), std::make_shared<conn::UnixConn>(std::move(b))};
}

// Small intervals so keep-alive and flow control play out in milliseconds.
inline fenx::Config fastConfig() {
  using namespace std::chrono_literals;
  fenx::Config c = fenx::SharedConfig();
  c.KeepAliveInterval = 20ms;
  c.KeepAliveTimeout = 60ms;
  c.BoostTimeout = 20ms;
  return c;
}

struct RawFrame {
  std::uint8_t ver = 0, cmd = 0;
  std::uint32_t sid = 0;
  std::string payload;
};

class RawPeer {
 public:
  explicit RawPeer(conn::ConnPtr c) : conn_(std::move(c)) {}

  // The next frame; ver 0 with cmd 255 when the connection ended.
  asio::awaitable<RawFrame> read() {
    std::uint8_t h[fenx::kHeaderSize];
    auto [ec, n] = co_await conn::readFull(*conn_, asio::buffer(h));
    if (ec) co_return RawFrame{0, 255, 0, {}};
    RawFrame f{h[0], h[1], static_cast<std::uint32_t>(h[4] | h[5] << 8 | h[6] << 16 | h[7] << 24), {}};
    f.payload.resize(h[2] | h[3] << 8);
    if (!f.payload.empty()) co_await conn::readFull(*conn_, asio::buffer(f.payload));
    co_return f;
  }

  // The next frame that is not a keep-alive probe or its answer.
  asio::awaitable<RawFrame> readData() {
    for (;;) {
      auto f = co_await read();
      if (f.cmd != fenx::cmdNOP && f.cmd != fenx::cmdACK) co_return f;
    }
  }

  asio::awaitable<void> write(std::uint8_t cmd, std::uint32_t sid, std::string_view payload = {},
                              std::uint8_t ver = fenx::kVersion) {
    auto h = fenx::encodeHeader(cmd, sid, static_cast<std::uint16_t>(payload.size()));
    h[0] = ver;
    std::string bytes(reinterpret_cast<const char*>(h.data()), h.size());
    bytes.append(payload);
    co_await conn::writeAll(*conn_, asio::buffer(bytes));
  }

  conn::Conn& conn() { return *conn_; }

 private:
  conn::ConnPtr conn_;
};

}  // namespace korlan::testing
