// The one-shot provisioning commands, run by hand in the container.
#pragma once

#include "utils/error.hpp"

namespace korlan::main {

// setupWebServer: the web console's settings for `httpPort`.
utils::Status setupWebServer(long long httpPort, bool force);
// virshDefault: libvirt's default pool and networks, when libvirtd runs.
utils::Status virshDefault();

}  // namespace korlan::main
