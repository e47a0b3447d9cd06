// korlan: the host daemon, the container agent and their one-shot commands.
#include "daemon/debug.hpp"
#include "main/commands.hpp"
#include "vmwebvirt/debug.hpp"

int main(int argc, char** argv) {
  // Facilities register at start-up, so STTRACE's choice holds for every
  // line of the process from the first on.
  korlan::daemon::log();
  korlan::vmwebvirt::log();
  return korlan::main::runCommandLine(argc, argv);
}
