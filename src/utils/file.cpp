/*
 * Writes buffers and whole files through raw descriptors, retrying after EINTR and short writes,
 * and reports errors as a system code plus an "op path: reason" text.
 */
#include "utils/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korlan::utils {

namespace {

ErrorCode lastError() {
  return ErrorCode(errno, boost::system::system_category());
}

}  // namespace

Error pathError(std::string_view op, const std::string& path) {
  // Both the code and the text are read from errno; no call between the failed one and this may
  // change it.
  return Error(lastError(), fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

ErrorCode writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Interrupted before any byte was written: try again with the same bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    // After a short write, drop what was written and loop for the rest; 10 bytes with n=4 leaves
    // 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status writeFile(const std::string& path, std::string_view content, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, mode);
  if (fd < 0) return fail(pathError("open", path));
  // The descriptor is closed whether or not the write failed, so a failure leaks nothing.
  ErrorCode ec = writeAll(fd, content);
  ::close(fd);
  if (ec) return fail(Error(ec, fmt::format("write {}: {}", path, ec.message())));
  return {};
}

}  // namespace korlan::utils
