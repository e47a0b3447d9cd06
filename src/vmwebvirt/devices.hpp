// The virtualisation devices the container's libvirt needs to open.
#pragma once

#include <sys/types.h>

#include <string>

namespace korlan::vmwebvirt {

// Gives a device every bit of `want`: when one is missing its mode becomes
// exactly `want`, and true is returned. A device that is not there is left
// alone.
bool openDevice(const std::string& path, mode_t want);

}  // namespace korlan::vmwebvirt
