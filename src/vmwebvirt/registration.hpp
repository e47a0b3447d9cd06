// The child's side of the registration handshake with the host daemon.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "conn/conn.hpp"
#include "version.hpp"

namespace korlan::vmwebvirt {

namespace asio = boost::asio;

// The User-Agent of the agent's requests.
inline constexpr std::string_view kUserAgent = "Korlan-agent/" KORLAN_VERSION;

// The registration request: a GET of "/api/register/<name>/?size=NNNN" with
// Host and User-Agent only, whose size field is the request's own length in
// bytes. Fails with "size not found" when the placeholder is missing.
utils::Result<std::string> registrationRequest(const std::string& childName);

// Writes the request and checks the reply (a 4-byte little-endian length,
// then {"status":"Ok"}) within `replyDeadline`. Leaves the connection ready
// for the multiplexer; the caller closes it on failure.
asio::awaitable<utils::Status> handshake(conn::Conn& c, const std::string& childName,
                                         std::chrono::milliseconds replyDeadline);

}  // namespace korlan::vmwebvirt
