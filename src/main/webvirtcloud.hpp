// The container agent's process: until SIGINT or SIGTERM.
#pragma once

#include <string>

#include "utils/error.hpp"

namespace korlan::main {

// Runs the agent against the daemon socket at `sock` (its default when empty).
utils::Status runWebvirtcloud(std::string sock);

}  // namespace korlan::main
