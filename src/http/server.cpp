#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "conn/conn_stream.hpp"
#include "conn/request_head.hpp"
#include "utils/url.hpp"

namespace korlan::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

using utils::ErrorCode;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Parser = bhttp::request_parser<bhttp::string_body>;

constexpr std::size_t kHeadReadChunk = 4096;
// Beast keeps a field's name and value lengths, each with its CRLF, in 16 bits.
constexpr std::size_t kMaxBeastFieldPart = 65535 - 2;

std::string_view bytesOf(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Reads the next request head into `buffer` (after what it holds already)
// and hands it to `parser` with CRLF line ends, leaving anything after the
// head in `buffer`. Beast alone would refuse bare-LF heads.
asio::awaitable<ErrorCode> readHead(conn::ConnStream& stream, beast::flat_buffer& buffer, Parser& parser) {
  std::size_t headEnd = std::string_view::npos;
  for (std::size_t scanned = 0;;) {
    headEnd = conn::findHeadEnd(bytesOf(buffer), scanned);
    if (headEnd != std::string_view::npos) break;
    if (buffer.size() >= kMaxHeaderBytes) co_return bhttp::error::header_limit;
    scanned = buffer.size() < 2 ? 0 : buffer.size() - 2;  // the end may straddle two reads
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kHeadReadChunk), kTuple);
    buffer.commit(n);
    if (ec == asio::error::eof && buffer.size() == 0) co_return bhttp::error::end_of_stream;
    if (ec) co_return ec;
  }
  if (headEnd > kMaxHeaderBytes) co_return bhttp::error::header_limit;
  const std::string_view head = bytesOf(buffer).substr(0, headEnd);
  auto scanned = conn::parseRequestHead(head);
  if (!scanned) co_return bhttp::error::bad_value;
  if (scanned->longestField > kMaxBeastFieldPart) co_return bhttp::error::header_limit;
  const std::string crlfHead = conn::withCRLF(head);
  ErrorCode ec;
  try {
    parser.put(asio::buffer(crlfHead), ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;  // a part Beast cannot hold that the scan let through
  }
  if (!ec && !parser.is_header_done()) ec = bhttp::error::bad_value;
  buffer.consume(headEnd);
  co_return ec;
}

Request toRequest(bhttp::request<bhttp::string_body>& r, utils::RequestURI uri) {
  Request out;
  out.method = std::string(r.method_string());
  out.target = std::string(r.target());
  out.path = std::move(uri.path);
  out.rawQuery = std::move(uri.rawQuery);
  for (const auto& f : r)
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(r.body());
  return out;
}

bhttp::response<bhttp::string_body> toResponse(Response& resp,
                                               const bhttp::request<bhttp::string_body>& req) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(resp.status), req.version()};
  for (auto& [k, v] : resp.headers)
    out.insert(k, v);
  if (!resp.body.empty() && resp.header("Content-Type").empty()) {
    out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  out.keep_alive(req.keep_alive());
  if (req.method() == bhttp::verb::head) {
    out.content_length(resp.body.size());  // the length of what GET would send, and no body
  } else {
    out.body() = std::move(resp.body);
    out.prepare_payload();
  }
  return out;
}

// The answer to a request that could not be read; the connection ends after it.
std::string_view errorReply(const ErrorCode& ec) {
  if (ec == bhttp::error::header_limit) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Connection: close\r\n\r\n431 Request Header Fields Too Large";
  }
  if (ec == bhttp::error::body_limit) {
    return "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Connection: close\r\n\r\n413 Request Entity Too Large";
  }
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         "400 Bad Request";
}

bool clientWentAway(const ErrorCode& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec.category() == utils::errorCategory();
}

}  // namespace

asio::awaitable<void> Server::Serve(conn::MuxListener& lis) {
  listener_ = &lis;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await lis.Accept();
    if (!c) break;  // end of file: the listener is closed
    asio::co_spawn(ex, serveConn(std::move(*c)), asio::detached);
  }
  listener_ = nullptr;
}

void Server::Close() {
  closed_ = true;
  if (listener_) (void)listener_->Close();  // "already die" later is expected
  for (const auto& c : std::exchange(active_, {}))
    c->close();
}

asio::awaitable<void> Server::serveConn(conn::ConnPtr c) {
  auto self = shared_from_this();
  if (closed_) {
    c->close();
    co_return;
  }
  active_.insert(c);
  conn::ConnStream stream(*c);
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(2 * kMaxHeaderBytes);  // CRLF line ends may double the head
    parser.body_limit(kMaxBodyBytes);
    ErrorCode ec = co_await readHead(stream, buffer, parser);
    if (!ec && bhttp::token_list(parser.get()[bhttp::field::expect]).exists("100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
      ec = cec;
    }
    if (!ec) std::tie(ec, std::ignore) = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    if (ec) {
      if (!clientWentAway(ec)) co_await asio::async_write(stream, asio::buffer(errorReply(ec)), kTuple);
      break;
    }
    auto& breq = parser.get();
    auto uri = utils::parseRequestURI(breq.target(), breq.method_string());
    if (!uri) {
      const std::string_view reply = errorReply(ErrorCode{});
      co_await asio::async_write(stream, asio::buffer(reply), kTuple);
      break;
    }
    Request req = toRequest(breq, std::move(*uri));
    Response resp;
    co_await handler_(req, resp);
    auto bres = toResponse(resp, breq);
    auto [wec, wn] = co_await bhttp::async_write(stream, bres, kTuple);
    if (wec || !bres.keep_alive() || closed_) break;
  }
  c->close();
  active_.erase(c);
}

}  // namespace korlan::http
