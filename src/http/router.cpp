#include "http/router.hpp"

namespace korlan::http {

void Router::Handle(std::string method, std::string path, Handler handler) {
  routes_[std::move(method)][std::move(path)] = std::move(handler);
}

asio::awaitable<void> Router::ServeHTTP(const Request& req, Response& resp) const {
  if (auto m = routes_.find(req.method); m != routes_.end()) {
    if (auto h = m->second.find(req.path); h != m->second.end()) {
      co_await h->second(req, resp);
      co_return;
    }
  }
  NotFound(resp);
}

void Error(Response& resp, std::string_view text, unsigned status) {
  resp.status = status;
  resp.setHeader("Content-Type", "text/plain; charset=utf-8");
  resp.setHeader("X-Content-Type-Options", "nosniff");
  resp.body = std::string(text) + "\n";
}

void NotFound(Response& resp) {
  Error(resp, "404 page not found", 404);
}

}  // namespace korlan::http
