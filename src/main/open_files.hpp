// The descriptor limit of the long-running roles.
#pragma once

#include <sys/resource.h>

namespace korlan::main {

// Every client of the daemon, and every connection forwarded to the agent,
// holds a descriptor: the default soft limit (1024) is far below what the
// host allows. Raised to the hard limit; a failure leaves the limit as it was.
inline void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace korlan::main
