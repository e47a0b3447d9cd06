/*
 * Sends one GET to the host daemon over its Unix socket, waiting for the coroutine to finish, and
 * prints the body or a failure line. Every failure both prints and returns the error, so the
 * command exits 1.
 */
#include "main/control.hpp"

#include "http/client.hpp"
#include "logger/print.hpp"
#include "main/run_to_end.hpp"
#include "models/json.hpp"
#include "utils/paths.hpp"

namespace korlan::main {

namespace asio = boost::asio;

namespace {

utils::Result<http::ClientResponse> get(const std::string& sock, const std::string& url) {
  // runToEnd turns the coroutine into its plain result, so these commands stay synchronous.
  return runToEnd([&]() -> asio::awaitable<utils::Result<http::ClientResponse>> {
    auto client = http::NewClient(sock);
    co_return co_await client.Get(url);
  });
}

}  // namespace

utils::Status showRunningStatus(bool pretty, std::string sock) {
  if (sock.empty()) sock = std::string(utils::kDaemonSocket);
  auto failed = [](const utils::Error& e) {
    logger::printLine("run daemon failed, err= " + e.text());
    return utils::fail(e);
  };
  auto resp = get(sock, "http://localhost/api/korlan/running/");
  if (!resp) return failed(resp.error());
  if (!pretty) {
    logger::printLine(resp->body);
    return {};
  }
  // Only the pretty form parses the body; a body that is not valid JSON fails here, while the
  // plain form prints whatever arrived.
  auto indented = models::indentSorted(resp->body);
  if (!indented) return failed(indented.error());
  logger::printLine(*indented);
  return {};
}

utils::Status requestGet(const std::string& url) {
  if (url.empty()) {
    logger::printLine("url is empty");
    return utils::fail(utils::Error::message("url is empty"));
  }
  std::string_view path = url;
  if (path.starts_with('/')) path.remove_prefix(1);
  auto resp = get(std::string(utils::kDaemonSocket), "http://localhost/" + std::string(path));
  if (!resp) {
    logger::printLine("request failed, err= " + resp.error().text());
    return utils::fail(resp.error());
  }
  logger::printLine(resp->body);
  return {};
}

}  // namespace korlan::main
