// The one-shot commands that query the host daemon over its socket.
#pragma once

#include <string>

#include "utils/error.hpp"

namespace korlan::main {

// Prints the daemon's running status as received, or indented with sorted
// keys. `sock` empty: the daemon socket.
utils::Status showRunningStatus(bool pretty, std::string sock);

// Prints the body of a GET of `url` (a path, with or without its leading
// slash, maybe with a query) on the daemon socket.
utils::Status requestGet(const std::string& url);

}  // namespace korlan::main
