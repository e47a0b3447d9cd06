/*
 * Creates the "vmwebvirt" logger once, on first call, and returns it.
 */
#include "vmwebvirt/debug.hpp"

namespace korlan::vmwebvirt {

logger::Logger& log() {
  static const auto facility = logger::setUpFacility("vmwebvirt");
  return *facility;
}

}  // namespace korlan::vmwebvirt
