// An HTTP/1.1 client whose every connection goes to one Unix socket, whatever
// host a URL names: URLs are written "http://localhost/" and a path. It
// follows redirects as browsers do (at most 10).
#pragma once

#include <chrono>
#include <string>

#include "conn/conn.hpp"
#include "http/message.hpp"
#include "utils/error.hpp"

namespace korlan::http {

struct ClientResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

class Client {
 public:
  // A request, its redirects included, that has not been answered after
  // `requestTimeout` fails with "i/o timeout"; zero waits as long as it takes.
  explicit Client(std::string socketPath, std::chrono::milliseconds connectTimeout = std::chrono::seconds(10),
                  std::chrono::milliseconds requestTimeout = {})
      : socketPath_(std::move(socketPath)),
        connectTimeout_(connectTimeout),
        requestTimeout_(requestTimeout) {}

  asio::awaitable<utils::Result<ClientResponse>> Get(const std::string& url);
  asio::awaitable<utils::Result<ClientResponse>> Post(const std::string& url, const std::string& contentType,
                                                      std::string body);

 private:
  asio::awaitable<utils::Result<ClientResponse>> Do(std::string method, std::string url,
                                                    std::string contentType, std::string body);
  asio::awaitable<utils::Result<ClientResponse>> roundTrip(const std::string& method,
                                                           const std::string& target,
                                                           const std::string& contentType,
                                                           const std::string& body, conn::Deadline deadline);

  std::string socketPath_;
  std::chrono::milliseconds connectTimeout_;
  std::chrono::milliseconds requestTimeout_;
};

// The client for a daemon socket.
inline Client NewClient(std::string socketPath) {
  return Client(std::move(socketPath));
}

}  // namespace korlan::http
