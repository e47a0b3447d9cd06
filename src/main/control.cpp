#include "main/control.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/client.hpp"
#include "models/json.hpp"
#include "utils/event_loop.hpp"
#include "utils/paths.hpp"
#include "utils/print.hpp"

namespace korlan::main {

namespace asio = boost::asio;

namespace {

// Runs one request to its end on an event loop of its own.
utils::Result<http::ClientResponse> get(const std::string& sock, const std::string& url) {
  asio::io_context io(utils::kOneThread);
  utils::Result<http::ClientResponse> result = utils::fail(utils::Error::message("no answer"));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto client = http::NewClient(sock);
        result = co_await client.Get(url);
      },
      asio::detached);
  io.run();
  return result;
}

}  // namespace

utils::Status showRunningStatus(bool pretty, std::string sock) {
  if (sock.empty()) sock = std::string(utils::kDaemonSocket);
  auto failed = [](const utils::Error& e) {
    utils::printLine("run daemon failed, err= " + e.text());
    return utils::fail(e);
  };
  auto resp = get(sock, "http://localhost/api/korlan/running/");
  if (!resp) return failed(resp.error());
  if (!pretty) {
    utils::printLine(resp->body);
    return {};
  }
  auto indented = models::indentSorted(resp->body);
  if (!indented) return failed(indented.error());
  utils::printLine(*indented);
  return {};
}

utils::Status requestGet(const std::string& url) {
  if (url.empty()) {
    utils::printLine("url is empty");
    return utils::fail(utils::Error::message("url is empty"));
  }
  std::string_view path = url;
  if (path.starts_with('/')) path.remove_prefix(1);
  auto resp = get(std::string(utils::kDaemonSocket), "http://localhost/" + std::string(path));
  if (!resp) {
    utils::printLine("request failed, err= " + resp.error().text());
    return utils::fail(resp.error());
  }
  utils::printLine(resp->body);
  return {};
}

}  // namespace korlan::main
