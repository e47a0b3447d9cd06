// What the daemon and the agent tell a service manager, and what one may
// hand them: readiness and watchdog datagrams on $NOTIFY_SOCKET, and a
// listening socket passed by socket activation. Both are written by hand:
// the protocols are a datagram of "KEY=VALUE" lines and two environment
// variables.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string_view>

#include "utils/die.hpp"
#include "utils/error.hpp"

namespace korlan::main {

// Sends one state ("READY=1", "STOPPING=1", ...) to $NOTIFY_SOCKET; a name
// starting with "@" is abstract. Nothing happens when it is unset, and a
// failure is only logged: the service runs on without its manager's ear.
void notifyServiceManager(std::string_view state);

// Half of $WATCHDOG_USEC, when the watchdog is meant for this process.
std::optional<std::chrono::microseconds> watchdogInterval();

// Sends "WATCHDOG=1" every `interval` until `stop` closes.
boost::asio::awaitable<void> watchdogLoop(std::chrono::microseconds interval, utils::DieSignal stop);

// The listening socket that socket activation passed to this process
// (LISTEN_PID is ours and LISTEN_FDS at least 1: descriptor 3). The
// variables are removed so that nothing we start takes them for its own.
// None when not activated; an error when the descriptor is not a listening
// Unix stream socket.
utils::Result<std::optional<int>> takeActivatedSocket();

}  // namespace korlan::main
