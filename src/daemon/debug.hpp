// The host daemon's logging facility, "korlan".
#pragma once

#include "logger/logger.hpp"

namespace korlan::daemon {

logger::Logger& log();

}  // namespace korlan::daemon
