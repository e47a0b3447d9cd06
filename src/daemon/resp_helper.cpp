/*
 * Formats API replies: RespJson writes a JSON body, and wrapJSON adapts a route returning a status
 * into an http::Handler.
 */
#include "daemon/resp_helper.hpp"

#include "models/records.hpp"

namespace korlan::daemon {

void RespJson(unsigned code, std::string json, http::Response& resp) {
  resp.setHeader("Content-Type", "application/json");
  // Code 0 means 200; any other value is used as the status.
  resp.status = code == 0 ? 200 : code;
  json.push_back('\n');
  resp.body = std::move(json);
}

http::Handler wrapJSON(appFn fn) {
  return [fn = std::move(fn)](const http::Request& req, http::Response& resp) -> asio::awaitable<void> {
    auto st = co_await fn(req, resp);
    // On success the route's own reply stands untouched.
    if (st) co_return;
    models::NormalResponse reply;
    reply.base.Error = st.error().text();
    reply.base.Success = -1;
    // On failure the body and Content-Type are replaced and the status reset to 200, whatever the
    // route had set before failing.
    RespJson(0, models::encode(reply), resp);
  };
}

}  // namespace korlan::daemon
