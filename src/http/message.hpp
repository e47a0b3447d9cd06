// Requests and responses as handlers see them. Kept free of the HTTP
// library's types so that handlers compile without it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korlan::http {

namespace asio = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, matched without regard to case.
std::string_view headerValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method;
  std::string target;    // as written on the request line
  std::string path;      // percent-decoded
  std::string rawQuery;  // without "?"
  Headers headers;
  std::string body;

  std::string_view header(std::string_view name) const { return headerValue(headers, name); }
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;

  std::string_view header(std::string_view name) const { return headerValue(headers, name); }
  // Replaces every earlier value of the header.
  void setHeader(std::string name, std::string value);
};

using Handler = std::function<asio::awaitable<void>(const Request&, Response&)>;

}  // namespace korlan::http
