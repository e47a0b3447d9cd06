/*
 * Runs an ordered list of checks for the host or the container role and prints one line per check:
 * "ok", or "FAIL" with the problem and a fix. Each check is a coroutine returning an Outcome;
 * small factories (program, exists, answering, libvirtObject) capture their arguments, so a list
 * can hold ready-made Checks beside plain coroutines. runDoctor awaits them one at a time inside
 * runToEnd, never stopping early, and fails when any outcome is not ok. Daemon queries go through
 * ask, which races the GET against a five-second timer.
 */
#include "main/doctor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/host_facts.hpp"
#include "daemon/route.hpp"
#include "http/client.hpp"
#include "logger/print.hpp"
#include "main/run_to_end.hpp"
#include "utils/batch_command.hpp"
#include "utils/paths.hpp"
#include "vmwebvirt/libvirt_defaults.hpp"

namespace korlan::main {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A daemon that takes the connection but never answers must not hang us.
constexpr std::chrono::seconds kAskLimit{5};

// Defaults to a pass; problem and hint are printed only when ok is false.
struct Outcome {
  bool ok = true;
  std::string problem;  // what is wrong
  std::string hint;     // how to fix it
};

Outcome passed() {
  return {};
}
Outcome failed(std::string problem, std::string hint) {
  return {false, std::move(problem), std::move(hint)};
}

using Check = std::function<asio::awaitable<Outcome>()>;

// Tries each PATH entry in order for an executable file; with PATH unset nothing is found. For
// PATH ":/bin" the first candidate is the bare name, looked up relative to the working directory,
// then "/bin/name".
bool onPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    auto candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    // After the last entry dirs becomes empty and the loop ends, so a trailing colon adds no
    // candidate.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return false;
}

Check program(std::string name, std::string hint) {
  return [name, hint]() -> asio::awaitable<Outcome> {
    co_return onPath(name) ? passed() : failed("not found on PATH", hint);
  };
}

Check exists(std::string path, std::string hint) {
  return [path, hint]() -> asio::awaitable<Outcome> {
    // F_OK only asks whether the path exists, not its type or permissions.
    co_return ::access(path.c_str(), F_OK) == 0 ? passed() : failed("missing", hint);
  };
}

// One GET on a daemon socket, with a limit on the whole exchange.
asio::awaitable<utils::Result<std::string>> ask(std::string socket, std::string path) {
  auto client = http::NewClient(std::move(socket));
  // The timer runs on the coroutine's own executor and starts counting at construction, so the
  // limit covers connecting, sending and reading.
  asio::steady_timer limit(co_await asio::this_coro::executor, kAskLimit);
  // The || operator waits for the first to finish and cancels the other; the variant holds the
  // GET's result at index 0 and the timer's at index 1.
  auto either = co_await (client.Get("http://localhost" + path) || limit.async_wait(asio::use_awaitable));
  if (either.index() == 1) co_return utils::fail(utils::Errc::timeout);
  auto& resp = std::get<0>(either);
  if (!resp) co_return utils::fail(resp.error());
  co_return resp->body;
}

Check answering(std::string socket, std::string hint) {
  return [socket, hint]() -> asio::awaitable<Outcome> {
    auto body = co_await ask(socket, "/api/test/");
    if (!body) co_return failed(body.error().text(), hint);
    // Only the exact body "test" passes; {:?} prints any other body quoted and escaped, e.g.
    // answered "ok\n".
    if (*body != "test") co_return failed(fmt::format("answered {:?}", *body), hint);
    co_return passed();
  };
}

asio::awaitable<Outcome> root() {
  // Checks the effective uid, so a process running setuid root passes too.
  if (::geteuid() == 0) co_return passed();
  co_return failed("running as uid " + std::to_string(::geteuid()),
                   "run as root: the daemon changes the host's network");
}

asio::awaitable<Outcome> ipNetns() {
  // Checked first so a missing ip gets its own hint instead of a failed command.
  if (!onPath("ip")) co_return failed("not found on PATH", "install iproute2");
  std::vector<std::string> cmds = {"ip netns list"};
  auto st = co_await utils::BatchRun(std::move(cmds), 10);
  if (!st)
    co_return failed("\"ip netns\" failed: " + st.error().text(),
                     "install iproute2 (busybox ip has no netns)");
  co_return passed();
}

asio::awaitable<Outcome> socketDir() {
  struct stat st {};
  const std::string dir(utils::kDaemonSocketDir);
  // stat follows a symlink, so a link to a directory passes the type test.
  if (::stat(dir.c_str(), &st) != 0)
    co_return failed("missing", "start the daemon: it creates the directory");
  if (!S_ISDIR(st.st_mode)) co_return failed("not a directory", "remove it and start the daemon");
  // Only the world-write bit fails; masking with 07777 keeps the special bits, so a sticky
  // world-writable directory reports "mode 1777".
  if (st.st_mode & S_IWOTH)
    co_return failed(fmt::format("mode {:04o}: anyone may replace the socket", st.st_mode & 07777),
                     "chmod o-w " + dir);
  co_return passed();
}

asio::awaitable<Outcome> socketFile() {
  struct stat st {};
  const std::string sock(utils::kDaemonSocket);
  // lstat does not follow links, so a symlink to the socket is reported as not a socket.
  if (::lstat(sock.c_str(), &st) != 0) co_return failed("missing", "start the daemon (or its socket unit)");
  if (!S_ISSOCK(st.st_mode)) co_return failed("not a socket", "remove it and start the daemon");
  // The permission bits must equal kDaemonSocketMode exactly; an extra or missing bit fails, and
  // the hint gives the chmod that sets them.
  if ((st.st_mode & 07777) != utils::kDaemonSocketMode)
    co_return failed(fmt::format("mode {:04o}, want {:04o}", st.st_mode & 07777, utils::kDaemonSocketMode),
                     fmt::format("chmod {:04o} {}", utils::kDaemonSocketMode, sock));
  co_return passed();
}

asio::awaitable<Outcome> containerRunning() {
  std::vector<std::string> cmds = {"docker inspect --format '{{ .State.Pid }}' webvirtcloud"};
  auto pid = co_await utils::BatchOutput(std::move(cmds), 10);
  const std::string hint = "docker start webvirtcloud";
  if (!pid.status) co_return failed("docker inspect failed: " + pid.status.error().text(), hint);
  std::string_view out = pid.output;
  // One trailing newline from docker's output is dropped before parsing; "4242\n" gives 4242.
  if (out.ends_with('\n')) out.remove_suffix(1);
  auto n = daemon::parseInt64(out);
  // A pid of 0, which docker reports for a container that is not running, fails like unparsable
  // output.
  if (!n || *n <= 0) co_return failed(fmt::format("pid {:?}", std::string(out)), hint);
  co_return passed();
}

asio::awaitable<Outcome> publishedPort() {
  // Passes whenever getWebVirtCloudPort yields a value; its error text becomes the problem.
  auto port = co_await daemon::getWebVirtCloudPort();
  if (!port)
    co_return failed(port.error().text(), "publish the web console's port: docker run -p PORT:80 ...");
  co_return passed();
}

asio::awaitable<Outcome> agentOnline() {
  auto body = co_await ask(std::string(utils::kDaemonSocket), "/api/korlan/running/");
  const std::string hint = "start the agent in the container: korlan webvirtcloud (korlan-agent.service)";
  if (!body) co_return failed(body.error().text(), hint);
  // A plain substring search in the JSON text: only the spelling with no space after the colon
  // counts as online.
  if (body->find("\"webvirtcloudOnline\":true") == std::string::npos)
    co_return failed("not registered with the daemon", hint);
  co_return passed();
}

asio::awaitable<Outcome> vmExt() {
  // if_nametoindex returns 0 when no interface has that name.
  if (::if_nametoindex("vm-ext") != 0) co_return passed();
  co_return failed("no such link", "the agent's startup makes it: see its log (STTRACE=vmwebvirt)");
}

asio::awaitable<Outcome> vmExtInUci() {
  std::vector<std::string> cmds = {"uci get network.@device[0].ports"};
  auto ports = co_await utils::BatchOutput(std::move(cmds), 10);
  const std::string hint = "uci add_list network.@device[0].ports=vm-ext && uci commit network";
  if (!ports.status) co_return failed("uci get failed: " + ports.status.error().text(), hint);
  // Any occurrence of "vm-ext" in the printed port list passes.
  if (ports.output.find("vm-ext") == std::string::npos) co_return failed("not in the port list", hint);
  co_return passed();
}

asio::awaitable<Outcome> libvirtd() {
  bool active = co_await vmwebvirt::libvirtdActive();
  if (active) co_return passed();
  co_return failed("not active", "systemctl start libvirtd");
}

Check libvirtObject(std::string query) {
  return [query]() -> asio::awaitable<Outcome> {
    bool there = co_await vmwebvirt::libvirtHas(query);
    co_return there ? passed() : failed("missing", "korlan virshDefault");
  };
}

asio::awaitable<Outcome> bridgeUp() {
  // The socket serves only as a handle for the interface ioctl and is closed before the result is
  // read; if it cannot be opened the link is reported missing.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  // Copies at most IFNAMSIZ - 1 bytes into the zeroed request, so the name stays terminated.
  std::strncpy(req.ifr_name, "br-vmf", IFNAMSIZ - 1);
  const bool known = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (fd >= 0) ::close(fd);
  const std::string hint = "the agent makes it after its startup notification; or: ip link set br-vmf up";
  if (!known) co_return failed("no such link", hint);
  // A known link without IFF_UP fails as "down" rather than missing.
  if (!(req.ifr_flags & IFF_UP)) co_return failed("down", hint);
  co_return passed();
}

struct Named {
  std::string name;
  Check check;
};

// Each check runs even after an earlier one fails, so the port and agent checks still print their
// own lines when the container is stopped.
std::vector<Named> hostChecks() {
  const std::string sock(utils::kDaemonSocket);
  return {
      {"running as root", root},
      {"bash", program("bash", "install bash")},
      {"ip with netns", ipNetns},
      {"docker", program("docker", "install docker (or podman-docker)")},
      {"uci", program("uci", "install uci (OpenWrt)")},
      {"socket directory " + std::string(utils::kDaemonSocketDir), socketDir},
      {"socket " + sock, socketFile},
      {"daemon answering", answering(sock, "start the daemon: systemctl start korlan-daemon")},
      {"container webvirtcloud running", containerRunning},
      {"container's published port", publishedPort},
      {"agent online", agentOnline},
      {"vm-ext present", vmExt},
      {"vm-ext in uci's port list", vmExtInUci},
  };
}

// Device checks are named by their path constants, so the printed name is the path itself.
std::vector<Named> containerChecks() {
  const std::string sock(utils::kContainerDaemonSocket);
  return {
      {"daemon socket " + sock + " answering",
       answering(sock, "mount the host's " + std::string(utils::kDaemonSocket) + " at " + sock)},
      {"bash", program("bash", "install bash")},
      {"ip", program("ip", "install iproute2")},
      {"systemctl", program("systemctl", "install systemd")},
      {"virsh", program("virsh", "install libvirt-clients")},
      {"/srv/webvirtcloud with its venv",
       exists("/srv/webvirtcloud/venv/bin/activate",
              "install the web console and its venv under /srv/webvirtcloud")},
      {std::string(utils::kKvmDevice),
       exists(std::string(utils::kKvmDevice), "pass the device in: docker run --device /dev/kvm ...")},
      {std::string(utils::kVfioDevice),
       exists(std::string(utils::kVfioDevice), "pass the device in: docker run --device /dev/vfio/vfio ...")},
      {"libvirtd active", libvirtd},
      {"libvirt pool default", libvirtObject("virsh pool-info default")},
      {"libvirt network default", libvirtObject("virsh net-info default")},
      {"libvirt network br0", libvirtObject("virsh net-info br0")},
      {"br-vmf up", bridgeUp},
  };
}

}  // namespace

// Either the container's daemon socket or the kConsoleDbconfig path existing means a container;
// with neither, the host is assumed.
Role guessRole() {
  const bool container = ::access(std::string(utils::kContainerDaemonSocket).c_str(), F_OK) == 0 ||
                         ::access(std::string(utils::kConsoleDbconfig).c_str(), F_OK) == 0;
  return container ? Role::container : Role::host;
}

utils::Status runDoctor(Role role) {
  logger::printLine(role == Role::host ? "checking the host" : "checking the container");
  // The coroutine yields Result<bool>: an error from running it, or whether every check passed.
  auto all = runToEnd([role]() -> asio::awaitable<utils::Result<bool>> {
    bool allOk = true;
    // The vector from hostChecks or containerChecks lives for the whole loop, across each
    // co_await.
    for (auto& [name, check] : role == Role::host ? hostChecks() : containerChecks()) {
      // Checks are awaited one at a time, so the printed lines follow the list's order.
      auto outcome = co_await check();
      if (outcome.ok) {
        logger::printLine("ok   " + name);
      } else {
        allOk = false;
        logger::printLine(fmt::format("FAIL {}: {}; fix: {}", name, outcome.problem, outcome.hint));
      }
    }
    co_return allOk;
  });
  if (!all) return utils::fail(all.error());
  // Failed checks have already printed their lines; this error only makes the command exit 1.
  if (!*all) return utils::fail(utils::Error::message("some checks failed"));
  return {};
}

}  // namespace korlan::main
