// The daemon and the agent against a real container engine: Debian's podman
// (rootful, runc) answers `docker`, and the agent runs inside a real container
// named webvirtcloud, made from a busybox rootfs with the agent, bash and ip
// copied in. Real: podman, runc, netavark and iptables (the published port),
// ip, bash. Still stand-ins: uci and /etc/init.d/network, which Debian lacks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/process.hpp"
#include "system/real_sandbox.hpp"
#include "system/sandbox.hpp"

namespace korlan::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// podman keeps a container engine's configuration in /etc/containers; ours
// stays in the sandbox. runc and cgroupfs work on hybrid cgroup hosts where
// crun and systemd do not; root cannot raise a hard limit, so containers get
// the limits we have.
const std::string kEngineSetup = R"SH(
mkdir -p /run/etc-containers
cp -a /etc/containers/. /run/etc-containers/
rm -f /run/etc-containers/libpod.conf
nproc=$(ulimit -Hu); pidmax=$(cat /proc/sys/kernel/pid_max)
if [ "$nproc" = unlimited ] || [ "$nproc" -gt "$pidmax" ]; then nproc=$pidmax; fi
cat > /run/etc-containers/containers.conf <<EOF
[containers]
default_ulimits = ["nofile=$(ulimit -Hn):$(ulimit -Hn)", "nproc=$nproc:$nproc"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
EOF
cat > /run/etc-containers/storage.conf <<EOF
[storage]
driver = "overlay"
graphroot = "/run/containers/graph"
runroot = "/run/containers/run"
EOF
mount --bind /run/etc-containers /etc/containers
mkdir -p /run/host/bin /run/host/init.d
ln -s "$(command -v podman)" /run/host/bin/docker
cat > /run/host/bin/uci <<'EOF'
#!/bin/sh
echo "uci $*" >> /run/host/calls.log
case "$1" in get) cat /run/host/uci-ports ;; add_list) printf ' %s' "${2#*=}" >> /run/host/uci-ports ;; esac
EOF
printf '#!/bin/sh\necho "network $*" >> /run/host/calls.log\n' > /run/host/init.d/network
chmod 755 /run/host/bin/uci /run/host/init.d/network
printf lan1 > /run/host/uci-ports
: > /run/host/calls.log
mount --bind /run/host/init.d /etc/init.d
)SH";

// The image: busybox, and the agent with bash and ip and the libraries they
// link (so a static or a shared build of korlan works alike). PID 1 leaves on
// SIGTERM, as `docker stop` expects.
const std::string kImage = R"SH(
set -euo pipefail
R=/run/rootfs
mkdir -p $R/srv/korlan $R/srv/webvirtcloud/dbconfig $R/tmp $R/proc $R/sys $R/dev $R/etc
put() {  # put SOURCE DEST: the program and every library ldd names
  mkdir -p "$R$(dirname "$2")" && cp -L "$1" "$R$2"
  for lib in $(ldd "$1" 2>/dev/null | grep -o '/[^ ]*' || true); do
    mkdir -p "$R$(dirname "$lib")" && cp -L "$lib" "$R$lib"
  done
}
put "$(command -v busybox)" /bin/busybox
for applet in sh sleep cat; do ln -s busybox $R/bin/$applet; done
put /run/host/korlan /usr/sbin/korlan
put "$(command -v bash)" /bin/bash
put "$(command -v ip)" /sbin/ip
tar -C $R -c . | docker import -q \
  --change 'CMD ["/bin/sh", "-c", "trap \"exit 0\" TERM; while :; do sleep 1 & wait; done"]' \
  - localhost/webvirtcloud
)SH";

// The daemon's socket under /run: /var/run is a link that would lead a path
// through /proc/PID/root back out of the sandbox.
const std::string kRunSocket = "/run/korlan/daemon.sock";

const std::string kHostPath = "/run/host/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

class RealContainerTest : public SandboxTest {
 protected:
  void SetUp() override {
    if (auto why = RealSandbox::unavailable({"podman", "runc", "iptables", "busybox"})) {
      GTEST_SKIP() << "no real container engine: " << *why;
    }
    SandboxTest::SetUp();
    cgroupParent_ = fmt::format("korlan-test-{}", ::getpid());
    sandbox_.emplace(kEngineSetup);
    ASSERT_TRUE(sandbox_->ready()) << sandbox_->output();
    fs::copy_file(kKorlan, sandbox_->path("/run/host/korlan"));
    auto image = host(kImage);
    ASSERT_EQ(image.status, 0) << image.output;
    daemon_.emplace(
        sandbox_->start({"env", "PATH=" + kHostPath, "STTRACE=korlan", "/run/host/korlan", "korlandaemon"}));
    ASSERT_TRUE(waitForSocket(sandbox_->path(kRunSocket))) << daemon_->output();
  }

  void TearDown() override {
    daemon_.reset();
    if (sandbox_) {
      // conmon and the container leave with the namespace; podman's cgroups
      // (cgroupfs is the machine's own) are removed once they are empty.
      sandbox_.reset();
      sh("for d in /sys/fs/cgroup/*/" + cgroupParent_ + "; do [ -d \"$d\" ] && find \"$d\" -depth -type d " +
         "-exec rmdir {} + ; done; true");
      SandboxTest::TearDown();
    }
  }

  static int sh(const std::string& cmd) { return ::system(cmd.c_str()); }

  RunResult host(const std::string& script) const {
    return sandbox_->run("PATH=" + kHostPath + "\n" + script);
  }

  RunResult docker(const std::string& args) const { return host("docker " + args); }

  void runContainer() {
    auto r = docker("run -d --name webvirtcloud -p 8000:80 --cap-add NET_ADMIN --cgroup-parent /" +
                    cgroupParent_ + " -v /run/korlan:/srv/korlan localhost/webvirtcloud");
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // What the real engine says the container's pid is.
  std::string containerPid() const {
    auto pid = docker("inspect --format '{{ .State.Pid }}' webvirtcloud").output;
    return pid.substr(0, pid.find('\n'));
  }

  // POSTs the agent's startup request to the daemon; the reply's body.
  std::string startup(const std::string& body) const {
    auto c = SocketClient::connect(sandbox_->path(kRunSocket));
    if (!c) return {};
    c->send(
        fmt::format("POST /api/korlan/webvirtcloud/startup/ HTTP/1.1\r\nHost: localhost\r\n"
                    "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                    body.size(), body));
    auto reply = c->readResponse(15s);
    auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
  }

  std::string calls() const { return readFile(sandbox_->path("/run/host/calls.log")); }

  std::optional<RealSandbox> sandbox_;
  std::optional<Process> daemon_;
  std::string cgroupParent_;
};

TEST_F(RealContainerTest, TheAgentInTheContainerIsWiredInAndAnswers) {
  runContainer();
  const std::string pid = containerPid();
  ASSERT_TRUE(std::regex_match(pid, std::regex("[1-9][0-9]*"))) << pid;
  auto agent = sandbox_->start({"env", "PATH=" + kHostPath, "docker", "exec", "-e", "STTRACE=vmwebvirt",
                                "webvirtcloud", "/usr/sbin/korlan", "webvirtcloud"});
  bool done = false;
  for (auto deadline = Clock::now() + 60s; !done && Clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    done = agent.output().find("notifyToDaemon err= <nil>") != std::string::npos;
  }
  ASSERT_TRUE(done) << agent.output() << daemon_->output();

  // The daemon took the pid the engine reported, and the pair is where it
  // belongs: the host end up, the inner end in the container's bridge.
  EXPECT_NE(daemon_->output().find("startupCmds= [set -e DOCKER_PID=" + pid + " "), std::string::npos)
      << daemon_->output();
  EXPECT_TRUE(std::regex_search(host("ip -o link show vm-ext").output, std::regex("[<,]UP[,>]")));
  const std::string inContainer = "nsenter --target " + pid + " --net -- ";
  EXPECT_NE(host(inContainer + "ip -o -d link show vm-int").output.find("master br-vmf"), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(host(inContainer + "ip -o link show br-vmf").output, std::regex("[<,]UP[,>]")));
  EXPECT_EQ(calls(),
            "uci get network.@device[0].ports\nuci add_list network.@device[0].ports=vm-ext\n"
            "uci commit network\nnetwork reload\n");

  // The port the engine publishes reached the web console's settings.
  auto settings = docker("exec webvirtcloud cat /srv/webvirtcloud/dbconfig/local_settings.py");
  EXPECT_TRUE(settings.output.starts_with("WS_PUBLIC_PORT=8000\nSOCKETIO_PUBLIC_PORT=8000\n"))
      << settings.output;
  EXPECT_NE(startup(R"({"hasVmInt":true})").find(R"("httpPort":8000})"), std::string::npos);

  // A request on the host, answered by the agent in the container.
  std::string answer;
  for (int i = 0; i < 50 && answer != "test wevirtcloud\n"; ++i, std::this_thread::sleep_for(100ms)) {
    answer = host("/run/host/korlan get --url api/webvirtcloud/test/").output;
  }
  EXPECT_EQ(answer, "test wevirtcloud\n");
}

TEST_F(RealContainerTest, AContainerThatIsNotRunningIsLeftAlone) {
  const std::string notRunning = R"({"error":"webvirtcloud is not running","success":-1})"
                                 "\n";
  runContainer();
  ASSERT_EQ(docker("stop webvirtcloud").status, 0);
  ASSERT_EQ(containerPid(), "0");
  EXPECT_EQ(startup("{}"), notRunning);

  ASSERT_EQ(docker("rm webvirtcloud").status, 0);
  ASSERT_EQ(docker("inspect --format '{{ .State.Pid }}' webvirtcloud").status, 125);
  EXPECT_EQ(startup("{}"), notRunning);
  EXPECT_NE(daemon_->output().find("docker inspect err= exit status 125"), std::string::npos)
      << daemon_->output();

  // Nothing else ran: no script, no pair, no uci.
  EXPECT_EQ(daemon_->output().find("startupCmds="), std::string::npos) << daemon_->output();
  EXPECT_NE(host("ip link show vm-ext").status, 0);
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace korlan::testing
