/*
 * Speaks the service manager's protocols by hand. notifyServiceManager sends one datagram per call
 * to $NOTIFY_SOCKET. watchdogInterval and watchdogLoop turn $WATCHDOG_USEC into periodic
 * "WATCHDOG=1" datagrams until a DieSignal closes. takeActivatedSocket claims descriptor 3 from
 * socket activation and clears the LISTEN_ variables on every call, so a second call finds
 * nothing.
 */
#include "main/service_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/debug.hpp"
#include "daemon/route.hpp"

namespace korlan::main {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The first descriptor socket activation passes.
constexpr int kListenFdsStart = 3;

// An unset variable and a non-numeric one both give nullopt, so callers cannot tell them apart.
std::optional<long long> envNumber(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  auto n = daemon::parseInt64(v);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

void notifyServiceManager(std::string_view state) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (where == nullptr || where[0] == '\0') return;
  std::string path(where);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Only absolute paths and abstract names ("@...") are accepted, and the name must leave room in
  // sun_path; with a 108-byte sun_path, for example, names of up to 107 bytes pass.
  if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof addr.sun_path) {
    daemon::log().Debugln("notify socket err=", "unusable address " + path);
    return;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // An abstract name swaps its "@" for a leading NUL. The length below counts the exact bytes with
  // no terminator, which an abstract address needs because every byte is part of its name.
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  // A fresh non-blocking socket is made for each call, so a full or absent manager makes sendto
  // fail at once instead of stalling the event loop.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  if (::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len) <
      0)
    daemon::log().Debugln("notify socket err=", std::string(std::strerror(errno)));
  ::close(fd);
}

std::optional<std::chrono::microseconds> watchdogInterval() {
  auto usec = envNumber("WATCHDOG_USEC");
  // A missing, zero or negative value turns the watchdog off.
  if (!usec || *usec <= 0) return std::nullopt;
  // A WATCHDOG_PID naming another process means the setting belongs to someone else; only a
  // missing or matching pid lets the watchdog run.
  if (auto pid = envNumber("WATCHDOG_PID"); pid && *pid != ::getpid()) return std::nullopt;
  // Pinging at half the timeout leaves slack: WATCHDOG_USEC=20000000 gives one ping every 10 s.
  return std::chrono::microseconds(*usec / 2);
}

asio::awaitable<void> watchdogLoop(std::chrono::microseconds interval, utils::DieSignal stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop.closed()) {
    notifyServiceManager("WATCHDOG=1");
    timer.expires_after(interval);
    // Waits for whichever comes first. as_tuple keeps a cancelled timer from throwing, and a
    // closed stop ends the loop at the next check without another ping.
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.wait());
  }
}

utils::Result<std::optional<int>> takeActivatedSocket() {
  auto pid = envNumber("LISTEN_PID");
  auto fds = envNumber("LISTEN_FDS");
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // The variables are read before they are unset, so a foreign LISTEN_PID or a LISTEN_FDS below 1
  // still clears them and gives no socket. Only the first descriptor is taken, even when
  // LISTEN_FDS is larger.
  if (!pid || *pid != ::getpid() || !fds || *fds < 1) return std::optional<int>();
  const int fd = kListenFdsStart;
  int type = 0, domain = 0, listening = 0;
  socklen_t len = sizeof type;
  // Before each getsockopt, len is reset to the option's size, because the kernel overwrites it.
  const bool stream = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
  len = sizeof domain;
  const bool unixDomain = ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
  len = sizeof listening;
  const bool accepts = ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening;
  if (!stream || !unixDomain || !accepts) {
    return utils::fail(
        utils::Error::message("socket activation: descriptor 3 is not a listening Unix stream socket"));
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // the shells we start must not hold it
  return std::optional<int>(fd);
}

}  // namespace korlan::main
