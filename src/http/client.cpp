/*
 * Sends HTTP/1.1 GET and POST requests over a Unix socket connection and follows redirects. Get
 * and Post go through Do, which splits each URL, calls roundTrip for one exchange and, on a
 * redirect status with a Location header, resolves the next URL and loops. roundTrip dials a new
 * connection for every exchange, writes the request, reads the response into a ClientResponse and
 * closes the connection. A single deadline, fixed when Do starts, bounds every exchange in the
 * chain.
 */
#include "http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "conn/conn_stream.hpp"
#include "conn/unix.hpp"
#include "version.hpp"

namespace korlan::http {

namespace bhttp = boost::beast::http;

namespace {

// Awaited operations complete with an (error, value) tuple instead of throwing, so every step
// checks its error code itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxRedirects = 10;
// 64 << 20 is 64 MiB, the largest response body the parser in roundTrip accepts.
constexpr std::size_t kMaxBody = 64 << 20;
constexpr std::string_view kUserAgent = "Korlan/" KORLAN_VERSION;

struct Target {
  std::string origin;  // "http://localhost"
  std::string target;  // "/path?query"
};

// Splits "http://host/path?q" into its origin and request target.
utils::Result<Target> splitURL(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos)
    return utils::fail(utils::Error::message(fmt::format("parse \"{}\": missing scheme", url)));
  auto slash = url.find('/', scheme + 3);
  if (slash == std::string::npos) return Target{url, "/"};
  return Target{url.substr(0, slash), url.substr(slash)};
}

// Where a redirect leads: an absolute URL, or a path on the same origin.
std::string resolve(const Target& from, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  if (location.starts_with('/')) return from.origin + location;
  // A relative Location replaces the last path segment: from target "/a/b?q" and Location "c" the
  // result is the origin plus "/a/c".
  auto dir = from.target.substr(0, from.target.rfind('/') + 1);
  return from.origin + dir + location;
}

}  // namespace

asio::awaitable<utils::Result<ClientResponse>> Client::Get(const std::string& url) {
  std::string none;
  co_return co_await Do("GET", url, none, none);
}

asio::awaitable<utils::Result<ClientResponse>> Client::Post(const std::string& url,
                                                            const std::string& contentType,
                                                            std::string body) {
  co_return co_await Do("POST", url, contentType, std::move(body));
}

asio::awaitable<utils::Result<ClientResponse>> Client::Do(std::string method, std::string url,
                                                          std::string contentType, std::string body) {
  const std::string verb = method == "GET" ? "Get" : method == "POST" ? "Post" : method;
  // A zero or negative requestTimeout_ leaves the default Deadline, which roundTrip treats as no
  // deadline.
  const conn::Deadline deadline =
      requestTimeout_.count() > 0 ? conn::Clock::now() + requestTimeout_ : conn::Deadline{};
  for (int redirects = 0;; ++redirects) {
    auto target = splitURL(url);
    if (!target) co_return utils::fail(target.error());
    auto resp = co_await roundTrip(method, target->target, contentType, body, deadline);
    if (!resp) co_return utils::fail(resp.error().wrap(fmt::format("{} \"{}\"", verb, url)));
    const unsigned s = resp->status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    const std::string location(headerValue(resp->headers, "Location"));
    if (!redirect || location.empty()) co_return resp;
    // redirects counts the exchanges already followed: the tenth redirect response in a row, seen
    // when redirects is 9, ends the request with an error instead of being followed.
    if (redirects + 1 >= kMaxRedirects) {
      co_return utils::fail(utils::Error::message(fmt::format("{} \"{}\": stopped after {} redirects", verb,
                                                              resolve(*target, location), kMaxRedirects)));
    }
    // 301, 302 and 303 turn a POST into a GET without its body; 307 and 308
    // repeat the request as it was.
    if (s <= 303 && method != "GET" && method != "HEAD") {
      method = "GET";
      contentType.clear();
      body.clear();
    }
    // Resolved against the URL just requested, so a chain of relative redirects builds on each
    // step.
    url = resolve(*target, location);
  }
}

asio::awaitable<utils::Result<ClientResponse>> Client::roundTrip(const std::string& method,
                                                                 const std::string& target,
                                                                 const std::string& contentType,
                                                                 const std::string& body,
                                                                 conn::Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto dialTimeout = connectTimeout_;
  if (deadline != conn::Deadline{}) {
    // Rounding up keeps a fraction of a millisecond left, say 0.4 ms, as 1 ms instead of 0, which
    // would count as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - conn::Clock::now());
    if (left.count() <= 0) co_return utils::fail(utils::Errc::timeout);
    dialTimeout = std::min(dialTimeout, left);
  }
  // Each exchange dials its own connection and closes it once the response is read.
  auto c = co_await conn::dialUnix(ex, socketPath_, dialTimeout);
  if (!c) co_return utils::fail(c.error());
  (*c)->setDeadline(deadline);
  conn::ConnStream stream(**c);

  // The 11 is HTTP/1.1; the Host is always "localhost" because the connection goes to socketPath_
  // whatever host the URL names.
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "localhost");
  req.set(bhttp::field::user_agent, kUserAgent);
  if (!contentType.empty()) req.set(bhttp::field::content_type, contentType);
  // Only methods other than GET and HEAD carry a body; prepare_payload sets Content-Length from
  // it, so an empty POST body is sent as Content-Length 0.
  if (method != "GET" && method != "HEAD") {
    req.body() = body;
    req.prepare_payload();
  }
  auto [wec, wn] = co_await bhttp::async_write(stream, req, kTuple);
  if (wec) {
    (*c)->close();
    co_return utils::fail(wec);
  }
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kMaxBody);
  // A HEAD response may announce a length but carries no body, so the parser must not wait for
  // one.
  if (method == "HEAD") parser.skip(true);
  auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
  (*c)->close();
  // A connection closed before a full response maps to asio's eof error rather than Beast's
  // end_of_stream.
  if (rec)
    co_return utils::fail(rec == bhttp::error::end_of_stream ? utils::Error(asio::error::eof)
                                                             : utils::Error(rec));
  auto& res = parser.get();
  ClientResponse out;
  out.status = res.result_int();
  // Headers are copied in the order received, duplicates included.
  for (const auto& f : res)
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  co_return out;
}

}  // namespace korlan::http
