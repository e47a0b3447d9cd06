/*
 * Reads a connection's first request head into a record, parses it, and wraps the connection in an
 * HTTPConn that replays the record before reading the socket. asyncReadSome serves the record from
 * readPos until it is drained, then hands every read to the socket.
 */
#include "conn/httpconn.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "conn/io.hpp"
#include "conn/request_head.hpp"
#include "utils/url.hpp"

namespace korlan::conn {

namespace {
constexpr std::size_t kRecordStart = 1024;
constexpr std::size_t kReadAhead = 4096;
}  // namespace

HTTPConn::HTTPConn(ConnPtr conn, std::string record, FirstRequest request)
    : Request(std::move(request)), shared_{std::move(conn), std::move(record), 0} {}

void HTTPConn::asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (shared_.vhostBuf) {
    const std::string& record = *shared_.vhostBuf;
    std::size_t unread = record.size() - shared_.readPos;
    // A zero-size read completes with 0 and keeps the record, rather than dropping to the socket
    // early.
    if (unread > 0 || buffer.size() == 0) {
      std::size_t n = std::min(unread, buffer.size());
      if (n > 0) std::memcpy(buffer.data(), record.data() + shared_.readPos, n);
      shared_.readPos += n;
      asio::post(get_executor(), [h = std::move(handler), n]() mutable { std::move(h)(ErrorCode{}, n); });
      return;
    }
    shared_.vhostBuf.reset();  // drained: from now on reads go straight to the socket
  }
  shared_.conn->asyncReadSome(buffer, std::move(handler));
}

asio::awaitable<utils::Result<std::shared_ptr<HTTPConn>>> HTTP(ConnPtr c) {
  std::string record;
  record.reserve(kRecordStart);
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    // Checked before each read, so the record may pass the cap by up to kReadAhead - 1 bytes
    // before this fails.
    if (record.size() >= kMaxHeadBytes) co_return utils::fail(utils::Errc::headTooLarge);
    std::size_t old = record.size();
    record.resize(old + kReadAhead);
    auto [ec, n] = co_await readSome(*c, asio::buffer(record.data() + old, kReadAhead));
    record.resize(old + n);
    if (ec) co_return utils::fail(ec);
    // The end may straddle two reads: resume a few bytes back.
    headEnd = findHeadEnd(record, old < 2 ? 0 : old - 2);
  }
  // The last read can carry the end past the cap: e.g. 1,048,000 recorded bytes plus a read that
  // ends the head at 1,050,000 passes the 1,048,576 cap and fails here.
  if (headEnd > kMaxHeadBytes) co_return utils::fail(utils::Errc::headTooLarge);
  auto head = parseRequestHead(std::string_view(record).substr(0, headEnd));
  if (!head) co_return utils::fail(head.error());
  FirstRequest req;
  // The parsed views point into record, which is moved away below, so each field is copied into
  // its own string.
  req.method = std::string(head->method);
  req.target = std::string(head->target);
  req.host = std::string(head->host);
  auto uri = utils::parseRequestURI(req.target, req.method);
  if (!uri) co_return utils::fail(uri.error());
  req.path = std::move(uri->path);
  req.rawQuery = std::move(uri->rawQuery);
  // Bytes past headEnd, such as the start of a body, stay in the record and are replayed too.
  co_return std::make_shared<HTTPConn>(std::move(c), std::move(record), std::move(req));
}

}  // namespace korlan::conn
