// How the front door reads the path of a connection's first request.
#pragma once

#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace korlan::daemon {

// Splits at "/" into at most four pieces: the first three end at the first
// three slashes, the fourth is all the rest. "/api/register/x/" gives "",
// "api", "register", "x/".
std::vector<std::string_view> splitPath(std::string_view path);

struct Route {
  enum Kind { registration, child, http } kind = http;
  // registration: the rest after "/api/register/" (none when absent);
  // child: the candidate child name.
  std::string_view piece;
  bool hasPiece = false;
};

// Registration for "/api/register..."; a child candidate for any other
// "/api/<name>..."; the daemon's own HTTP server for everything else.
Route routeOf(std::string_view path);

// A signed 64-bit decimal, as the registration's "size" value is written.
utils::Result<long long> parseInt64(std::string_view s);

}  // namespace korlan::daemon
