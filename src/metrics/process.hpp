// The standard process metrics, read from /proc/self.
#pragma once

#include "metrics/exposition.hpp"

namespace korlan::metrics {

// process_resident_memory_bytes, process_open_fds, process_start_time_seconds.
void writeProcess(Exposition& out);

}  // namespace korlan::metrics
