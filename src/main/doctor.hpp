// `korlan doctor`: checks every precondition the daemon or the agent relies
// on and prints one line per check, "ok" or "FAIL" with what is wrong and how
// to fix it.
#pragma once

#include <optional>

#include "utils/error.hpp"

namespace korlan::main {

enum class Role { host, container };

// The role from the paths present: the container has the daemon socket or
// the web console under /srv.
Role guessRole();

// Runs the checks of `role`; fails when any check failed.
utils::Status runDoctor(Role role);

}  // namespace korlan::main
