// Whole-file and whole-buffer writes on plain descriptors, with errors in the
// words the rest of the program uses ("open PATH: reason").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace korlan::utils {

// The failure of a call on a path, from errno.
Error pathError(std::string_view op, const std::string& path);

// Writes every byte, going on after interrupted and short writes.
ErrorCode writeAll(int fd, std::string_view bytes);

// Opens `path` for writing with the extra `flags` (creation mode `mode`),
// writes `content` whole and closes it.
Status writeFile(const std::string& path, std::string_view content, int flags, mode_t mode);

}  // namespace korlan::utils
