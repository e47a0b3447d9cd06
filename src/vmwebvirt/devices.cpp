#include "vmwebvirt/devices.hpp"

#include <sys/stat.h>

namespace korlan::vmwebvirt {

bool openDevice(const std::string& path, mode_t want) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if ((st.st_mode & want) == want) return false;
  ::chmod(path.c_str(), want);  // a failure shows when libvirt uses the device
  return true;
}

}  // namespace korlan::vmwebvirt
