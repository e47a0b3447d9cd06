/*
 * Dispatches requests by exact method and path and answers the rest. ServeHTTP first looks for a
 * handler; failing that, for a method it has routes for, it tries the path with its trailing slash
 * flipped and then a cleaned, case-insensitive match, and redirects to the route found. Otherwise
 * it reports the other methods that have the path through allowed, as 405 or as the OPTIONS
 * answer, and falls back to NotFound.
 */
#include "http/router.hpp"

#include <algorithm>
#include <vector>

#include <strings.h>

namespace korlan::http {

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A link in the body of a redirect, escaped for HTML.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void redirect(const Request& req, Response& resp, std::string path, unsigned code) {
  // The original query string follows the redirect, so "/x/?a=1" is sent on to "/x?a=1".
  if (!req.rawQuery.empty()) path += "?" + req.rawQuery;
  resp.status = code;
  resp.setHeader("Location", path);
  // Only GET and HEAD get the HTML link body; other methods get the Location header alone.
  if (req.method == "GET" || req.method == "HEAD") {
    resp.setHeader("Content-Type", "text/html; charset=utf-8");
    resp.body = "<a href=\"" + htmlEscape(path) + "\">" +
                (code == 301 ? "Moved Permanently" : "Temporary Redirect") + "</a>.\n\n";
  }
}

}  // namespace

void Router::Handle(std::string method, std::string path, Handler handler) {
  // Registering the same method and path again replaces the earlier handler.
  routes_[std::move(method)][std::move(path)] = std::move(handler);
}

const Handler* Router::find(std::string_view method, std::string_view path) const {
  // The std::less<> comparators let string_view keys look up the maps without building a string.
  auto m = routes_.find(method);
  if (m == routes_.end()) return nullptr;
  auto h = m->second.find(path);
  return h == m->second.end() ? nullptr : &h->second;
}

std::optional<std::string> Router::fixedPath(std::string_view method, std::string_view path) const {
  // Dereferenced without a check: callers must pass a method that routes_ contains, as ServeHTTP
  // does.
  const auto& paths = routes_.find(method)->second;
  const std::string clean = cleanPath(path);
  std::string other =
      clean.size() > 1 && clean.back() == '/' ? clean.substr(0, clean.size() - 1) : clean + "/";
  // The cleaned spelling is tried first, then the other slash form: "/A//b/" gives "/A/b/" and
  // then "/A/b", and the route is returned as it was registered.
  for (const std::string& candidate : {clean, other}) {
    for (const auto& [route, handler] : paths) {
      if (sameIgnoringCase(route, candidate)) return route;
    }
  }
  return std::nullopt;
}

std::string Router::allowed(std::string_view path, std::string_view method) const {
  std::vector<std::string> methods;
  for (const auto& [m, paths] : routes_) {
    // With routes GET /x and POST /x, a DELETE for /x yields "GET, OPTIONS, POST"; a path of "*"
    // counts every method that has any route.
    if (m == method || m == "OPTIONS") continue;
    if (path == "*" || paths.contains(path)) methods.push_back(m);
  }
  if (methods.empty()) return {};
  methods.push_back("OPTIONS");
  std::sort(methods.begin(), methods.end());
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

asio::awaitable<void> Router::ServeHTTP(const Request& req, Response& resp) const {
  const std::string& path = req.path;
  // A method with no routes at all skips the redirect search and goes straight to the 405 or 404
  // answer.
  if (routes_.contains(req.method)) {
    if (const Handler* h = find(req.method, path)) {
      co_await (*h)(req, resp);
      co_return;
    }
    // CONNECT and the root path are never redirected; GET gets 301 and every other method 307,
    // which keeps the method and body.
    if (req.method != "CONNECT" && path != "/") {
      const unsigned code = req.method == "GET" ? 301 : 307;
      const bool slash = !path.empty() && path.back() == '/';
      std::string flipped = slash ? path.substr(0, path.size() - 1) : path + "/";
      if (find(req.method, flipped)) {
        redirect(req, resp, std::move(flipped), code);
        co_return;
      }
      if (auto fixed = fixedPath(req.method, path)) {
        redirect(req, resp, std::move(*fixed), code);
        co_return;
      }
    }
  }
  if (auto allow = allowed(path, req.method); !allow.empty()) {
    resp.setHeader("Allow", allow);
    // OPTIONS receives only the Allow header, with the status left at the Response default of 200.
    if (req.method != "OPTIONS") Error(resp, "Method Not Allowed", 405);
    co_return;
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

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  const bool trailing = p.size() > 1 && p.back() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes p.size() so the last segment is processed even with no slash after it; for
  // "/a/./b/../c//" the parts end as "a" and "c", giving "/a/c/".
  while (i <= p.size()) {
    auto slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    auto part = p.substr(i, slash - i);
    if (part == "..") {
      // A ".." at the root is dropped, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out = "/";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  // A trailing slash is restored only on a non-root result: "/a/.." ends in "." and cleans to "/".
  if (trailing && out.size() > 1) out.push_back('/');
  return out;
}

}  // namespace korlan::http
