// korlan: the host daemon, the container agent and their one-shot commands.
#include "daemon/debug.hpp"
#include "main/commands.hpp"
#include "metrics/counters.hpp"
#include "utils/batch_command.hpp"
#include "vmwebvirt/debug.hpp"

#include <malloc.h>
#include <signal.h>

int main(int argc, char** argv) {
  // Buffers grown for one large request are freed after it; a fixed mmap
  // threshold makes glibc give such blocks back to the system. Left dynamic,
  // it rises with the first large free and keeps them in the heap for good.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Facilities register at start-up, so STTRACE's choice holds for every
  // line of the process from the first on.
  korlan::daemon::log();
  korlan::vmwebvirt::log();
  // A reader that goes away (the log's pipe to the service manager, a shell
  // that stops reading its script) fails our writes; it must not end us.
  ::signal(SIGPIPE, SIG_IGN);
  korlan::utils::observeBatches(korlan::metrics::recordBatch);
  return korlan::main::runCommandLine(argc, argv);
}
