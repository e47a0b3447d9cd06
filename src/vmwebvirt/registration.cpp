/*
 * Builds the registration GET request and runs the child's side of the handshake over a connection
 * that is already open. The request is serialised with Beast, then its "ABCD" placeholder is
 * overwritten with the request's own byte length. handshake writes it, reads a length-prefixed
 * JSON reply and checks its status.
 */
#include "vmwebvirt/registration.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>

#include <fmt/format.h>

#include "conn/io.hpp"
#include "models/records.hpp"

namespace korlan::vmwebvirt {

namespace http = boost::beast::http;

namespace {
// More than the daemon ever sends (15 bytes); a larger claim is a broken peer.
constexpr std::uint32_t kMaxReply = 64 * 1024;
}  // namespace

utils::Result<std::string> registrationRequest(const std::string& childName) {
  http::request<http::empty_body> req{http::verb::get, "/api/register/" + childName + "/?size=ABCD", 11};
  req.set(http::field::host, "localhost");
  req.set(http::field::user_agent, kUserAgent);
  std::ostringstream out;
  out << req;
  std::string bytes = out.str();
  const std::string placeholder = "/" + childName + "/?size=ABCD";
  auto at = bytes.find(placeholder);
  if (at == std::string::npos) return utils::fail(utils::Error::message("size not found"));
  // Four digits: the request stays well below 10000 bytes.
  const std::string digits = fmt::format("{:04d}", bytes.size());
  // The offset points at the last four characters of the placeholder, the ABCD after "size=".
  bytes.replace(at + placeholder.size() - 4, 4, digits);
  return bytes;
}

asio::awaitable<utils::Status> handshake(conn::Conn& c, const std::string& childName,
                                         std::chrono::milliseconds replyDeadline) {
  auto request = registrationRequest(childName);
  if (!request) co_return utils::fail(request.error());
  auto [wec, wn] = co_await conn::writeAll(c, asio::buffer(*request));
  if (wec) co_return utils::fail(wec);

  c.setReadDeadline(conn::Clock::now() + replyDeadline);
  std::uint8_t prefix[4];
  auto [pec, pn] = co_await conn::readFull(c, asio::buffer(prefix));
  if (pec) co_return utils::fail(pec);
  // Little-endian: bytes 0F 00 00 00 give 15.
  const std::uint32_t len =
      prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
  if (len > kMaxReply) co_return utils::fail(utils::Error::message(fmt::format("reply of {} bytes", len)));
  std::string body(len, '\0');
  auto [bec, bn] = co_await conn::readFull(c, asio::buffer(body));
  if (bec) co_return utils::fail(bec);
  auto reply = models::decodeChildDaemonConnected(body);
  if (!reply) co_return utils::fail(reply.error());
  if (reply->Status != "Ok") co_return utils::fail(utils::Error::message("connect not OK"));
  // The deadline is cleared only after success, so it does not cut off the multiplexer's later
  // reads.
  c.setReadDeadline({});
  co_return utils::Status{};
}

}  // namespace korlan::vmwebvirt
