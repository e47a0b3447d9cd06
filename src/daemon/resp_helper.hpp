// JSON replies of the API routes.
#pragma once

#include <functional>
#include <string>

#include "http/message.hpp"
#include "utils/error.hpp"

namespace korlan::daemon {

namespace asio = boost::asio;

// Replies with status `code` (200 when 0), "Content-Type: application/json"
// and the encoded value followed by a line feed.
void RespJson(unsigned code, std::string json, http::Response& resp);

// A JSON route: it writes its reply itself, or fails.
using appFn = std::function<asio::awaitable<utils::Status>(const http::Request&, http::Response&)>;

// The error wrapper: a failing route answers status 200 with
// {"error":"<its message>","success":-1}.
http::Handler wrapJSON(appFn fn);

}  // namespace korlan::daemon
