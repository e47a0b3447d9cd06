// The container agent's logging facility, "vmwebvirt".
#pragma once

#include "logger/logger.hpp"

namespace korlan::vmwebvirt {

logger::Logger& log();

}  // namespace korlan::vmwebvirt
