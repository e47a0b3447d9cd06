/*
 * Returns the "korlan" logger, set up on the first call through a function-local static that C++
 * initialises once.
 */
#include "daemon/debug.hpp"

namespace korlan::daemon {

logger::Logger& log() {
  static const auto facility = logger::setUpFacility("korlan");
  return *facility;
}

}  // namespace korlan::daemon
