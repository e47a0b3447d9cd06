// The request router: exact routes per method; anything else is answered
// "404 page not found".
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
  // method -> path -> handler
  std::map<std::string, std::map<std::string, Handler, std::less<>>, std::less<>> routes_;
};

// The plain-text error answer: the text and a line end.
void Error(Response& resp, std::string_view text, unsigned status);
void NotFound(Response& resp);

}  // namespace korlan::http
