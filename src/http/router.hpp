// The request router: exact routes per method, and the answers users of an
// HTTP API expect for the rest. A path that matches only with or without its
// trailing slash, or only after cleaning ("//", ".", "..") and ignoring case,
// is redirected (301 for GET, 307 otherwise); a path known only for other
// methods gets 405 with an "Allow" header; OPTIONS is answered with "Allow";
// anything else is "404 page not found".
#pragma once

#include <map>
#include <string>

#include "http/message.hpp"

namespace korlan::http {

class Router {
 public:
  void Handle(std::string method, std::string path, Handler handler);
  asio::awaitable<void> ServeHTTP(const Request& req, Response& resp) const;

 private:
  const Handler* find(std::string_view method, std::string_view path) const;
  // The route under another spelling of `path`, if there is one.
  std::optional<std::string> fixedPath(std::string_view method, std::string_view path) const;
  // The methods that have `path`, besides `method`, with OPTIONS: "GET, OPTIONS".
  std::string allowed(std::string_view path, std::string_view method) const;

  // method -> path -> handler
  std::map<std::string, std::map<std::string, Handler, std::less<>>, std::less<>> routes_;
};

// The plain-text error answer: the text and a line end.
void Error(Response& resp, std::string_view text, unsigned status);
void NotFound(Response& resp);

// A router's path cleaning: rooted, no "." or ".." elements, no repeated
// slashes; a trailing slash is kept.
std::string cleanPath(std::string_view p);

}  // namespace korlan::http
