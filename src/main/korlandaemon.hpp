// The host daemon's process: from the socket's directory to the orderly stop
// on SIGINT or SIGTERM.
#pragma once

#include "utils/error.hpp"

namespace korlan::main {

// Runs the daemon until a signal stops it; an error only when it could not
// start. Always serves the fixed daemon socket.
utils::Status startKorlanServer();

}  // namespace korlan::main
