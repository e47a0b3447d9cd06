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
// A read buffer grown past this for one request is given back after it.
constexpr std::size_t kKeptBufferBytes = 16 * 1024;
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

// Reads the body into `parser`; it must keep coming at the limits' rate.
asio::awaitable<ErrorCode> readBody(conn::ConnStream& stream, beast::flat_buffer& buffer, Parser& parser,
                                    const ServerLimits& limits) {
  const auto start = conn::Clock::now();
  std::size_t received = 0;
  while (!parser.is_done()) {
    const auto steps = static_cast<long>(received / limits.bodyStepBytes);
    stream.conn().setReadDeadline(start + limits.body + limits.bodyStep * steps);
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
    if (ec) co_return ec;
    received += n;
  }
  co_return ErrorCode{};
}

// Writes a whole response; each step must move some bytes within `stall`.
asio::awaitable<ErrorCode> writeResponse(conn::ConnStream& stream, bhttp::response<bhttp::string_body>& res,
                                         std::chrono::milliseconds stall) {
  bhttp::response_serializer<bhttp::string_body> sr(res);
  while (!sr.is_done()) {
    stream.conn().setWriteDeadline(conn::Clock::now() + stall);
    auto [ec, n] = co_await bhttp::async_write_some(stream, sr, kTuple);
    if (ec) co_return ec;
  }
  co_return ErrorCode{};
}

// Writes a few fixed bytes, bounded by `stall` as a whole.
asio::awaitable<ErrorCode> writeSmall(conn::ConnStream& stream, std::string_view bytes,
                                      std::chrono::milliseconds stall) {
  stream.conn().setWriteDeadline(conn::Clock::now() + stall);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
  co_return ec;
}

bool clientWentAway(const ErrorCode& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec.category() == utils::errorCategory();
}

}  // namespace

struct Server::Connection {
  conn::ConnPtr conn;
  beast::flat_buffer buffer;
  std::optional<std::list<Connection*>::iterator> idleAt;
};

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
  for (Connection* c : std::exchange(active_, {}))
    c->conn->close();
}

void Server::markIdle(Connection& c) {
  c.idleAt = idle_.insert(idle_.end(), &c);
}

void Server::markBusy(Connection& c) {
  if (c.idleAt) idle_.erase(*std::exchange(c.idleAt, std::nullopt));
}

std::size_t Server::shedIdle(std::size_t n) {
  std::size_t shed = 0;
  for (; shed < n && !idle_.empty(); ++shed) {
    Connection* c = idle_.front();
    markBusy(*c);
    c->conn->close();
  }
  return shed;
}

std::size_t Server::bufferedBytes() const {
  std::size_t total = 0;
  for (const Connection* c : active_)
    total += c->buffer.capacity();
  return total;
}

asio::awaitable<void> Server::serveConn(conn::ConnPtr c) {
  auto self = shared_from_this();
  if (closed_) {
    c->close();
    co_return;
  }
  Connection state{c, {}, std::nullopt};
  active_.insert(&state);
  conn::ConnStream stream(*c);
  auto& buffer = state.buffer;
  for (;;) {
    if (buffer.size() == 0) {
      // Idle until the next request's first byte; a client that never sends
      // one, or that we shed for room, is closed without a word.
      markIdle(state);
      c->setReadDeadline(conn::Clock::now() + limits_.idle);
      auto [iec, in] = co_await stream.async_read_some(buffer.prepare(kHeadReadChunk), kTuple);
      buffer.commit(in);
      markBusy(state);
      if (iec || closed_) break;
    }
    c->setReadDeadline(conn::Clock::now() + limits_.head);
    Parser parser;
    parser.header_limit(2 * kMaxHeaderBytes);  // CRLF line ends may double the head
    parser.body_limit(kMaxBodyBytes);
    ErrorCode ec = co_await readHead(stream, buffer, parser);
    if (!ec && bhttp::token_list(parser.get()[bhttp::field::expect]).exists("100-continue")) {
      ec = co_await writeSmall(stream, "HTTP/1.1 100 Continue\r\n\r\n", limits_.writeStall);
    }
    if (!ec) ec = co_await readBody(stream, buffer, parser, limits_);
    if (ec) {
      if (!clientWentAway(ec)) co_await writeSmall(stream, errorReply(ec), limits_.writeStall);
      break;
    }
    auto& breq = parser.get();
    auto uri = utils::parseRequestURI(breq.target(), breq.method_string());
    if (!uri) {
      co_await writeSmall(stream, errorReply(ErrorCode{}), limits_.writeStall);
      break;
    }
    Request req = toRequest(breq, std::move(*uri));
    Response resp;
    co_await handler_(req, resp);
    auto bres = toResponse(resp, breq);
    auto wec = co_await writeResponse(stream, bres, limits_.writeStall);
    if (wec || !bres.keep_alive() || closed_) break;
    // One large head must not leave its buffer to an idle connection.
    if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
  }
  c->close();
  active_.erase(&state);
}

}  // namespace korlan::http
