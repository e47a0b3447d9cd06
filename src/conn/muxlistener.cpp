/*
 * Accept and PutConn meet through the unbuffered hand-over, each also waiting on dieCh_. Once
 * dieCh_ closes, both give end of file.
 */
#include "conn/muxlistener.hpp"

#include <boost/asio/error.hpp>

namespace korlan::conn {

MuxListener::MuxListener(asio::any_io_executor ex, Addr addr)
    : addr_(std::move(addr)), conns_(ex), dieCh_(ex) {}

asio::awaitable<utils::Result<ConnPtr>> MuxListener::Accept() {
  auto c = co_await conns_.receive(dieCh_);
  // Empty when dieCh_ closed before a connection arrived.
  if (!c) co_return utils::fail(asio::error::eof);
  co_return std::move(*c);
}

asio::awaitable<utils::Status> MuxListener::PutConn(ConnPtr c) {
  bool taken = co_await conns_.send(std::move(c), dieCh_);
  if (!taken) co_return utils::fail(asio::error::eof);
  co_return utils::Status{};
}

utils::Status MuxListener::Close() {
  // False from close means an earlier Close already closed it.
  if (!dieCh_.close()) return utils::fail(utils::Errc::alreadyDie);
  return {};
}

}  // namespace korlan::conn
