// A sandbox for the real outside programs (a container engine, libvirt):
// private pid, mount and network namespaces with their own /run and /tmp and
// an overlay on /var whose changes live in that /run, so the programs write
// where they always do without reaching the machine. Every process started in
// it ends with it: killing its first process makes the kernel end the rest.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace korlan::testing {

class RealSandbox {
 public:
  // Why such a sandbox cannot be made on this machine (a kernel without
  // overlayfs, a program not installed), or nothing when it can.
  static std::optional<std::string> unavailable(const std::vector<std::string>& programs);

  // Runs the shell lines `setup` inside before anything else starts there;
  // check ready() after.
  explicit RealSandbox(const std::string& setup = {});
  ~RealSandbox();
  RealSandbox(const RealSandbox&) = delete;
  RealSandbox& operator=(const RealSandbox&) = delete;

  bool ready() const { return pid_ > 0; }
  // What went wrong on the way up.
  std::string output() const { return init_.output(); }

  // A bash script run inside to its end.
  RunResult run(const std::string& script) const;
  // A program started inside (args[0] looked up on PATH there).
  Process start(const std::vector<std::string>& args) const;
  // A path inside, as this process reaches it.
  std::string path(const std::string& inside) const;

 private:
  std::vector<std::string> enter() const;
  Process init_;
  pid_t pid_ = -1;  // the namespace's first process, as the machine numbers it
};

}  // namespace korlan::testing
