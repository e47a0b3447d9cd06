/*
 * Starts a bash shell as the first process of new mount, network and pid namespaces through
 * unshare, waits until its setup has run, then reaches inside with nsenter. The constructor finds
 * that shell as the unshare process's child and waits for a marker it creates in its private /run.
 * run, start and path all use the pid found there, and the destructor kills it to end everything
 * inside.
 */
#include "system/real_sandbox.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace korlan::testing {

using namespace std::chrono_literals;

namespace {

// Sits on the sandbox's own tmpfs /run, so the host sees it only through /proc/<pid>/root.
const std::string kReady = "/run/.sandbox-ready";

// Under set -e a failing setup line ends the shell before the marker is touched, so the
// constructor never reports ready. The closing wait loop keeps the shell alive and reaps orphans.
std::string initScript(const std::string& setup) {
  return R"(set -euo pipefail
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs tmpfs /tmp
mkdir -p /run/.var/upper /run/.var/work
mount -t overlay overlay -o lowerdir=/var,upperdir=/run/.var/upper,workdir=/run/.var/work /var
ip link set lo up
)" + setup +
         "\ntouch " + kReady + R"(
# The first process of the namespace: orphans (conmon, daemons) are reaped here.
sleep infinity &
while :; do wait || true; done
)";
}

bool hasOverlayfs() {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with("\toverlay")) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> RealSandbox::unavailable(const std::vector<std::string>& programs) {
  if (!hasOverlayfs()) return "the kernel has no overlayfs";
  for (const auto& p : programs) {
    if (testing::run({"sh", "-c", "command -v " + p}).status != 0) return p + " is not installed";
  }
  return std::nullopt;
}

RealSandbox::RealSandbox(const std::string& setup)
    : init_(Process::start({"unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
                            "--propagation", "private", "--", "bash", "-c", initScript(setup)})) {
  const std::string children =
      "/proc/" + std::to_string(init_.pid()) + "/task/" + std::to_string(init_.pid()) + "/children";
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    pid_t first = 0;
    std::ifstream(children) >> first;
    // Reading through /proc/<pid>/root looks into the child's mount namespace, where the marker
    // lives.
    if (first > 0 && ::access(("/proc/" + std::to_string(first) + "/root" + kReady).c_str(), F_OK) == 0) {
      pid_ = first;
      return;
    }
    // unshare has exited, so no marker will come: pid_ stays -1 and ready() is false.
    if (::kill(init_.pid(), 0) != 0) return;
  }
}

RealSandbox::~RealSandbox() {
  // unshare reaps the first process only once the kernel has ended every
  // other process of the namespace.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  init_.wait(30s);
}

std::vector<std::string> RealSandbox::enter() const {
  return {"nsenter", "--target", std::to_string(pid_), "--mount", "--net", "--pid", "--"};
}

RunResult RealSandbox::run(const std::string& script) const {
  auto args = enter();
  args.insert(args.end(), {"bash", "-c", script});
  return testing::run(args);
}

Process RealSandbox::start(const std::vector<std::string>& args) const {
  auto all = enter();
  all.insert(all.end(), args.begin(), args.end());
  return Process::start(all);
}

std::string RealSandbox::path(const std::string& inside) const {
  return "/proc/" + std::to_string(pid_) + "/root" + inside;
}

}  // namespace korlan::testing
