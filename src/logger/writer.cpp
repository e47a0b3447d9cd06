/*
 * Implements the sinks: standard output through writeAll, a stripper that rewrites control bytes
 * in place before forwarding, and a two-slot switch that picks its target on every Write by
 * reading the index, then that slot's pointer.
 */
#include "logger/writer.hpp"

#include <unistd.h>

#include "utils/file.hpp"

namespace korlan::logger {

utils::Result<std::size_t> StdoutWriter::Write(std::span<char> bytes) {
  if (auto ec = utils::writeAll(STDOUT_FILENO, std::string_view(bytes.data(), bytes.size())))
    return utils::fail(ec);
  return bytes.size();
}

utils::Result<std::size_t> controlStripper::Write(std::span<char> bytes) {
  for (char& c : bytes) {
    auto b = static_cast<unsigned char>(c);
    // Tab (9) and escape (27) become spaces; 127 and bytes from 128 up pass unchanged, since the
    // cast makes them unsigned.
    if (b < 32 && b != '\n' && b != '\r') c = ' ';
  }
  return w_.Write(bytes);
}

utils::Result<std::size_t> SwitchWriter::Write(std::span<char> bytes) {
  return w_[idx_.load(std::memory_order_acquire)].load(std::memory_order_acquire)->Write(bytes);
}

bool SwitchWriter::Switch(Writer* w) {
  std::lock_guard lock(switchMu_);
  if (w == nullptr) {
    idx_.store(0, std::memory_order_release);
    return true;
  }
  if (idx_.load(std::memory_order_acquire) == 1) return false;
  // Slot 1 holds the new writer before any Write can select it.
  w_[1].store(w, std::memory_order_release);
  idx_.store(1, std::memory_order_release);
  return true;
}

}  // namespace korlan::logger
