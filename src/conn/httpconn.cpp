#include "conn/httpconn.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstring>

#include "conn/io.hpp"
#include "utils/url.hpp"

namespace korlan::conn {

namespace http = boost::beast::http;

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
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxHeadBytes);
  parser.body_limit(boost::none);  // the body is not ours to judge: it stays in the socket
  parser.eager(false);
  std::size_t parsed = 0;
  while (!parser.is_header_done()) {
    std::size_t old = record.size();
    record.resize(old + kReadAhead);
    auto [ec, n] = co_await readSome(*c, asio::buffer(record.data() + old, kReadAhead));
    record.resize(old + n);
    if (ec) co_return utils::fail(ec);
    ErrorCode perr;
    parsed += parser.put(asio::buffer(record.data() + parsed, record.size() - parsed), perr);
    if (perr == http::error::need_more) continue;
    if (perr == http::error::header_limit) co_return utils::fail(utils::Errc::headTooLarge);
    if (perr) co_return utils::fail(perr);
  }
  const auto& head = parser.get();
  FirstRequest req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  auto uri = utils::parseRequestURI(req.target, req.method);
  if (!uri) co_return utils::fail(uri.error());
  req.path = std::move(uri->path);
  req.rawQuery = std::move(uri->rawQuery);
  req.host = std::string(head[http::field::host]);
  co_return std::make_shared<HTTPConn>(std::move(c), std::move(record), std::move(req));
}

}  // namespace korlan::conn
