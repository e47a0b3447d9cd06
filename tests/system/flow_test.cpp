// The whole flow: the daemon in the "host" sandbox, the agent in a
// "container" (network and mount namespaces of its own, the daemon socket at
// /srv/korlan/daemon.sock), stand-ins for every outside program that record
// their calls, and the real `ip`.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/process.hpp"
#include "system/sandbox.hpp"

namespace korlan::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kHost = "/run/host";            // the host's stand-ins and their log
const fs::path kContainer = "/run/container";  // the container's /srv, /tmp, /dev, /etc/init.d, /var/lib

// Creates any missing parent directories, truncates the file and writes the content, then sets the
// mode explicitly so the result does not depend on the umask. Scripts are passed 0755 because the
// default mode would leave them unexecutable.
void writeFile(const fs::path& p, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, mode);
}

// Returns the whole file as bytes; a file that cannot be opened yields an empty string rather than
// an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The result of stat is ignored, so a missing path leaves the zeroed struct and returns 0. The
// 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the type bits, so a
// regular file with mode 0100660 gives 0660.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Counts every occurrence, overlapping ones included, because each search restarts one character
// after the previous match: count("aaa", "aa") is 2.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Returns system()'s raw wait status rather than the exit code, which is why callers only compare
// it with 0, meaning the shell exited with 0.
int sh(const std::string& cmd) {
  return ::system(cmd.c_str());
}

// Builds both sides for every test. The host side has recording scripts for docker, uci and the
// network service, plus a running daemon. The container side has its own mount and network
// namespaces, recording scripts and a web-console tree. Each script appends one line per call to
// its side's calls.log, which the tests compare, and keeps just enough state in files for a second
// run to see what the first one set up.
class FlowTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

    // The host: docker knows the container's pid and published port; uci
    // keeps a port list; the network service only records its reloads.
    writeFile(kHost / "bin/docker", R"(#!/bin/sh
echo "docker $1" >> /run/host/calls.log
case "$1" in inspect) cat /run/host/docker-pid ;; ps) cat /run/host/docker-ports ;; esac
)",
              fs::perms(0755));
    // uci get prints the stored list. add_list strips everything up to the first "=" and appends
    // the rest after a space, so "add_list network.@device[0].ports=vm-ext" turns "lan1" into
    // "lan1 vm-ext", and a later run then finds vm-ext already there.
    writeFile(kHost / "bin/uci", R"(#!/bin/sh
echo "uci $*" >> /run/host/calls.log
case "$1" in get) cat /run/host/uci-ports ;; add_list) printf ' %s' "${2#*=}" >> /run/host/uci-ports ;; esac
)",
              fs::perms(0755));
    writeFile(kHost / "init.d/network", "#!/bin/sh\necho \"network $*\" >> /run/host/calls.log\n",
              fs::perms(0755));
    // Port 8000 published for port 80, the value the agent is expected to write into
    // local_settings.py.
    writeFile(kHost / "docker-ports", "0.0.0.0:8000->80/tcp, :::8000->80/tcp\n");
    // The list starts without vm-ext, so the first run must add it exactly once.
    writeFile(kHost / "uci-ports", "lan1");
    writeFile(kHost / "calls.log", "");
    // Bound over /etc/init.d in the test's own mount namespace, so the daemon started next reaches
    // the recording network script; TearDown detaches it.
    ASSERT_EQ(::mount((kHost / "init.d").c_str(), "/etc/init.d", nullptr, MS_BIND, nullptr), 0);
    // The host scripts come first on PATH, so the daemon runs them instead of any installed docker
    // or uci.
    daemon_.emplace(Process::start({kKorlan, "korlandaemon"},
                                   {.env = {{"PATH", (kHost / "bin").string() + ":" + path}}}));
    ASSERT_TRUE(waitForSocket(kSocket));

    // The container: libvirt's tools, the web console's environment and its
    // supervisor are stand-ins too; its devices start closed.
    const fs::path c = kContainer;
    // libvirtd reads inactive until systemctl start writes active, so the first run has to start
    // it and a later run finds it active.
    writeFile(c / "bin/systemctl", R"(#!/bin/sh
echo "systemctl $*" >> /run/container/calls.log
case "$1" in is-active) cat /run/container/libvirtd ;; start) echo active > /run/container/libvirtd ;; esac
)",
              fs::perms(0755));
    // pool-info and net-info print a UUID only when a marker for that name exists under libvirt/.
    // pool-define-as creates the default pool's marker, and net-define names its marker after the
    // XML file, so /tmp/net-br0.xml creates net-br0. A second run therefore finds all three and
    // defines nothing.
    writeFile(c / "bin/virsh", R"SH(#!/bin/sh
echo "virsh $*" >> /run/container/calls.log
case "$1" in
  pool-info) [ -e "/run/container/libvirt/pool-$2" ] && echo "UUID: x" ;;
  net-info) [ -e "/run/container/libvirt/net-$2" ] && echo "UUID: x" ;;
  pool-define-as) touch /run/container/libvirt/pool-default ;;
  net-define) touch "/run/container/libvirt/$(basename "$2" .xml)" ;;
esac
)SH",
              fs::perms(0755));
    writeFile(c / "bin/chown", "#!/bin/sh\necho \"chown $*\" >> /run/container/calls.log\n", fs::perms(0755));
    writeFile(c / "libvirtd", "inactive\n");
    fs::create_directories(c / "libvirt");
    writeFile(c / "srv/webvirtcloud/venv/bin/activate", "PATH=/srv/webvirtcloud/venv/bin:$PATH\n");
    // Records each call with its working directory. For "manage.py migrate", its second argument,
    // it writes db.sqlite3 into dbconfig, so the database exists after the first run.
    writeFile(c / "srv/webvirtcloud/venv/bin/python", R"(#!/bin/sh
echo "python $* in $PWD" >> /run/container/calls.log
[ "$2" = migrate ] && echo sqlite > /srv/webvirtcloud/dbconfig/db.sqlite3
exit 0
)",
              fs::perms(0755));
    fs::create_directories(c / "srv/webvirtcloud/dbconfig");
    // An empty file for enter.sh to bind the daemon's socket onto; a bind mount needs an existing
    // target of the same kind.
    writeFile(c / "srv/korlan/daemon.sock", "");
    writeFile(c / "init.d/supervisor", "#!/bin/sh\necho \"supervisor $*\" >> /run/container/calls.log\n",
              fs::perms(0755));
    // The devices are plain files with narrow modes; the first run must widen them to 0660 and
    // 0666.
    writeFile(c / "dev/kvm", "", fs::perms(0600));
    writeFile(c / "dev/vfio/vfio", "", fs::perms(0660));
    // enter.sh binds the real /dev/null onto this file before the container's dev tree replaces
    // /dev, so the container still has a working /dev/null.
    writeFile(c / "dev/null", "");
    fs::create_directories(c / "tmp");
    fs::create_directories(c / "var-lib");  // where libvirt keeps its pool
    writeFile(c / "calls.log", "");
    // Runs inside the new namespaces, and with set -e any failed mount ends it. The socket is
    // bound into C/srv and /dev/null into C/dev before those trees are recursively bound over /srv
    // and /dev, so the recursive binds carry them along. exec sleep keeps the namespaces alive,
    // and its pid is what every nsenter targets.
    writeFile(c / "enter.sh", R"(#!/bin/sh
set -e
C=/run/container
mount --bind /var/run/korlan/daemon.sock $C/srv/korlan/daemon.sock
mount --rbind $C/srv /srv
mount --bind /dev/null $C/dev/null
mount --rbind $C/dev /dev
mount --bind $C/tmp /tmp
mount --bind $C/init.d /etc/init.d
mount --bind $C/var-lib /var/lib
exec sleep 100000
)",
              fs::perms(0755));
    // Private propagation keeps the container's mounts from spreading back into the test's
    // namespace, where the daemon runs.
    container_.emplace(Process::start(
        {"unshare", "--mount", "--net", "--propagation", "private", (c / "enter.sh").string()}));
    // Waits up to 100 times 10 ms for /srv/korlan to appear through the process's root, which
    // shows enter.sh got past its /srv bind; running out of time does not fail the test.
    for (int i = 0; i < 100 && !fs::exists("/proc/" + std::to_string(container_->pid()) + "/root/srv/korlan");
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);  // its mounts
    // Written only once the pid is known, so docker inspect reports the container's pid.
    writeFile(kHost / "docker-pid", fmt::format("{}\n", container_->pid()));
    // The container's scripts come first, so the agent and doctor inside it use the recording
    // systemctl, virsh and chown.
    agentPath_ = (c / "bin").string() + ":" + path;
    // The container has a /tmp of its own, which may hide the build tree.
    fs::copy_file(kKorlan, c / "korlan");
  }

  // The agent and the container go first; the daemon is then stopped and awaited before the host's
  // link and the bind mount are removed.
  void TearDown() override {
    agent_.reset();
    container_.reset();
    daemon_->signal(SIGTERM);
    daemon_->wait();
    daemon_.reset();
    // The veth's host end lives in the test's network namespace, and deleting it removes the pair;
    // errors are silenced because a test may already have deleted it.
    sh("ip link del vm-ext 2>/dev/null");
    ::umount2("/etc/init.d", MNT_DETACH);
    SandboxTest::TearDown();
  }

  // The agent, inside the container's namespaces.
  void startAgent() {
    // nsenter joins the container's network and mount namespaces. env sets the container-first
    // PATH and the trace setting for the agent output that provisioned() and the other checks
    // search.
    agent_.emplace(Process::start({"nsenter", "--target", std::to_string(container_->pid()), "--net",
                                   "--mount", "--", "env", "PATH=" + agentPath_, "STTRACE=vmwebvirt",
                                   (kContainer / "korlan").string(), "webvirtcloud"}));
  }

  // Waits for the agent's notification to succeed.
  bool provisioned(std::chrono::seconds limit = 40s) {
    // Polls the agent's output every 100 ms until the success line appears or the limit passes;
    // each startAgent makes a new Process, so a line from an earlier run cannot count.
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
      if (agent_->output().find("notifyToDaemon err= <nil>") != std::string::npos) return true;
    }
    return false;
  }

  std::string inContainer(const std::string& cmd) {
    // Joins only the network namespace, so the command runs with the test's own filesystem and ip
    // binary; only the output is kept and the exit status is dropped.
    auto r = run({"nsenter", "--target", std::to_string(container_->pid()), "--net", "--", "sh", "-c", cmd});
    return r.output;
  }

  // A PATH with every program of the usual one (stand-ins first) but `missing`.
  std::string pathWithout(const std::string& missing, const fs::path& standIns) {
    // The farm's name joins the missing program with the side's directory name, so "ip" with
    // /run/host/bin gives /run/path-without-iphost. It is built once and then reused; because it
    // lies in /run, a fresh tmpfs for each test, every test builds its own.
    const fs::path farm = "/run/path-without-" + missing + standIns.parent_path().filename().string();
    if (!fs::exists(farm)) {
      fs::create_directories(farm);
      for (const fs::path& dir :
           {standIns, fs::path("/usr/local/sbin"), fs::path("/usr/local/bin"), fs::path("/usr/sbin"),
            fs::path("/usr/bin"), fs::path("/sbin"), fs::path("/bin")}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
          const auto name = e.path().filename();
          // A name that is already linked is kept, so the earliest directory in the list wins, the
          // same order a PATH search uses; unreadable directories and failed links are ignored
          // through ec.
          if (name != missing && !fs::exists(fs::symlink_status(farm / name)))
            fs::create_symlink(e.path(), farm / name, ec);
        }
      }
    }
    return farm.string();
  }

  RunResult doctorOnHost(const std::string& path) {
    return run({kKorlan, "doctor", "--host"}, {.env = {{"PATH", path}}});
  }
  RunResult doctorInContainer(const std::string& path) {
    // Runs the copied binary inside the container's network and mount namespaces with the given
    // PATH.
    return run({"nsenter", "--target", std::to_string(container_->pid()), "--net", "--mount", "--", "env",
                "PATH=" + path, (kContainer / "korlan").string(), "doctor", "--container"});
  }

  // Held in optionals so that SetUp and TearDown decide when each process starts and stops, and a
  // test can stop one early.
  std::optional<Process> daemon_, container_, agent_;
  std::string agentPath_;
};

TEST_F(FlowTest, TheContainerIsBroughtIntoServiceOnce) {
  startAgent();
  ASSERT_TRUE(provisioned()) << agent_->output();

  // The network: the pair is there, its inner end in the container and in
  // the bridge, which is up; the host end is up.
  EXPECT_EQ(sh("ip -o link show vm-ext | grep -q '[<,]UP[,>]'"), 0);
  // -d prints the link's details, where the inner end's bridge appears as "master br-vmf".
  EXPECT_NE(inContainer("ip -o -d link show vm-int").find("master br-vmf"), std::string::npos);
  EXPECT_TRUE(std::regex_search(inContainer("ip -o link show br-vmf"), std::regex("[<,]UP[,>]")));
  const std::string host = readFile(kHost / "calls.log");
  // Each line is counted with its trailing newline, so that a longer line starting with the same
  // text does not match.
  EXPECT_EQ(count(host, "uci add_list network.@device[0].ports=vm-ext\n"), 1u);
  EXPECT_EQ(count(host, "uci commit network\n"), 1u);
  EXPECT_EQ(count(host, "network reload\n"), 1u);

  // The devices, the web console and libvirt.
  EXPECT_EQ(modeOf(kContainer / "dev/kvm"), 0660u);
  EXPECT_EQ(modeOf(kContainer / "dev/vfio/vfio"), 0666u);
  EXPECT_EQ(readFile(kContainer / "srv/webvirtcloud/dbconfig/__init__.py"), "\n");
  // Both public ports come from the 8000 in docker-ports.
  EXPECT_EQ(
      readFile(kContainer / "srv/webvirtcloud/dbconfig/local_settings.py"),
      "WS_PUBLIC_PORT=8000\nSOCKETIO_PUBLIC_PORT=8000\nINSTANCE_NIC_DEFAULT_TYPE='virtio'\nDEBUG=True\n");
  // The exact order of the container's calls. The web console is set up first and supervisor
  // restarted, then libvirtd is started. After that come the default pool and the default and br0
  // networks, each defined only after its info query found nothing, and then started and set to
  // autostart.
  EXPECT_EQ(readFile(kContainer / "calls.log"),
            "systemctl is-active libvirtd\n"
            "python manage.py makemigrations in /srv/webvirtcloud\n"
            "python manage.py migrate in /srv/webvirtcloud\n"
            "python manage.py default_host in /srv/webvirtcloud\n"
            "chown -R www-data:www-data /srv/webvirtcloud/dbconfig\n"
            "supervisor restart\n"
            "systemctl start libvirtd\n"
            "systemctl is-active libvirtd\n"
            "virsh pool-info default\n"
            "virsh pool-define-as --name default --type dir --target /var/lib/libvirt/images\n"
            "virsh pool-autostart default\n"
            "virsh pool-start default\n"
            "virsh net-info default\n"
            "virsh net-define /tmp/net-default.xml\n"
            "virsh net-start default\n"
            "virsh net-autostart default\n"
            "virsh net-info br0\n"
            "virsh net-define /tmp/net-br0.xml\n"
            "virsh net-start br0\n"
            "virsh net-autostart br0\n");
  // var-lib is the container's /var/lib, so this is /var/lib/libvirt/images as the agent sees it.
  EXPECT_EQ(modeOf(kContainer / "var-lib/libvirt/images"), 0711u) << "the pool's directory";
  // Only the lengths of the generated network definitions are pinned.
  EXPECT_EQ(readFile(kContainer / "tmp/net-default.xml").size(), 229u);
  EXPECT_EQ(readFile(kContainer / "tmp/net-br0.xml").size(), 147u);

  // A second run over the same state changes nothing that is there.
  agent_->signal(SIGTERM);
  // The agent must exit with 0 on SIGTERM. The logs are emptied, but the markers, modes and files
  // from the first run stay, so the second run should only query.
  ASSERT_EQ(agent_->wait(), 0);
  writeFile(kHost / "calls.log", "");
  writeFile(kContainer / "calls.log", "");
  startAgent();
  ASSERT_TRUE(provisioned()) << agent_->output();
  // uci-ports now holds vm-ext from the first run's add_list, so there is no add_list, commit or
  // reload this time.
  EXPECT_EQ(readFile(kHost / "calls.log"), "docker inspect\nuci get network.@device[0].ports\ndocker ps\n");
  EXPECT_EQ(readFile(kContainer / "calls.log"),
            "systemctl is-active libvirtd\n"
            "systemctl is-active libvirtd\n"
            "virsh pool-info default\n"
            "virsh net-info default\n"
            "virsh net-info br0\n");
  // The agent reports every part as already present.
  EXPECT_NE(
      agent_->output().find(R"(reqObj= {"hasBridge":true,"hasDb":true,"hasVirt":true,"hasVmInt":true})"),
      std::string::npos)
      << agent_->output();
}

TEST_F(FlowTest, DoctorFindsAllWellThenNamesEachFault) {
  startAgent();
  ASSERT_TRUE(provisioned()) << agent_->output();
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const std::string hostPath = (kHost / "bin").string() + ":" + path;
  // Once provisioned, each side exits with 0, prints no FAIL and 13 ok lines; only ok lines that
  // follow a newline are counted.
  for (const auto& r : {doctorOnHost(hostPath), doctorInContainer(agentPath_)}) {
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(count(r.output, "FAIL"), 0u) << r.output;
    EXPECT_EQ(count(r.output, "\nok   "), 13u) << r.output;
  }

  enum Side { host, container };
  // save reads the file when the list is built, after provisioning, and returns a restorer; file
  // returns a writer that keeps the file's mode as it is when the writer runs.
  auto save = [](const fs::path& p) { return [p, content = readFile(p)] { writeFile(p, content); }; };
  auto file = [](const fs::path& p, std::string content) {
    return [p, content] { writeFile(p, content, fs::status(p).permissions()); };
  };
  struct Fault {
    Side side;
    std::string line;     // the check that must fail
    std::string missing;  // a program left off PATH
    std::function<void()> make, undo;
    bool alone = true;  // no other check fails with it
  };
  auto nothing = [] {};
  // Order matters for the last two, which are not undone: vm-ext stays deleted, so "agent online"
  // also sees it missing and is not alone, and the agent it stops is never restarted.
  const std::vector<Fault> faults = {
      {host, "bash", "bash", nothing, nothing, false},  // the checks that run commands fail with it
      {host, "ip with netns", "ip", nothing, nothing},
      {host, "docker", "docker", nothing, nothing, false},
      {host, "uci", "uci", nothing, nothing, false},
      {host, "socket directory /var/run/korlan", "", [] { ::chmod("/var/run/korlan", 0777); },
       [] { ::chmod("/var/run/korlan", 0755); }},
      {host, "socket /var/run/korlan/daemon.sock", "", [] { ::chmod(kSocket.c_str(), 0666); },
       [] { ::chmod(kSocket.c_str(), 0660); }},
      {host, "container webvirtcloud running", "", file(kHost / "docker-pid", "0\n"),
       save(kHost / "docker-pid")},
      {host, "container's published port", "", file(kHost / "docker-ports", "\n"),
       save(kHost / "docker-ports")},
      {host, "vm-ext in uci's port list", "", file(kHost / "uci-ports", "lan1"), save(kHost / "uci-ports")},
      {container, "bash", "bash", nothing, nothing, false},
      {container, "ip", "ip", nothing, nothing},
      {container, "systemctl", "systemctl", nothing, nothing, false},
      {container, "virsh", "virsh", nothing, nothing, false},
      {container, "/srv/webvirtcloud with its venv", "",
       [] { fs::rename(kContainer / "srv/webvirtcloud/venv", kContainer / "srv/webvirtcloud/venv.off"); },
       [] { fs::rename(kContainer / "srv/webvirtcloud/venv.off", kContainer / "srv/webvirtcloud/venv"); }},
      {container, "/dev/kvm", "", [] { fs::remove(kContainer / "dev/kvm"); },
       [] { writeFile(kContainer / "dev/kvm", "", fs::perms(0660)); }},
      {container, "/dev/vfio/vfio", "", [] { fs::remove(kContainer / "dev/vfio/vfio"); },
       [] { writeFile(kContainer / "dev/vfio/vfio", "", fs::perms(0666)); }},
      {container, "libvirtd active", "", file(kContainer / "libvirtd", "inactive\n"),
       save(kContainer / "libvirtd")},
      {container, "libvirt pool default", "",
       [] { fs::rename(kContainer / "libvirt/pool-default", "/run/x"); },
       [] { fs::rename("/run/x", kContainer / "libvirt/pool-default"); }},
      {container, "libvirt network default", "",
       [] { fs::rename(kContainer / "libvirt/net-default", "/run/x"); },
       [] { fs::rename("/run/x", kContainer / "libvirt/net-default"); }},
      {container, "libvirt network br0", "", [] { fs::rename(kContainer / "libvirt/net-br0", "/run/x"); },
       [] { fs::rename("/run/x", kContainer / "libvirt/net-br0"); }},
      {container, "br-vmf up", "", [&] { inContainer("ip link set br-vmf down"); },
       [&] { inContainer("ip link set br-vmf up"); }},
      {host, "running as root", "", nothing, nothing, false},
      {host, "vm-ext present", "", [] { sh("ip link del vm-ext"); }, nothing},
      {host, "agent online", "",
       [&] {
         agent_->signal(SIGTERM);
         agent_->wait();
       },
       nothing, false},  // vm-ext stays gone
  };
  for (const auto& f : faults) {
    f.make();
    const fs::path standIns = f.side == host ? kHost / "bin" : kContainer / "bin";
    // Entries with a missing program get a symlink farm of the side's usual programs without it;
    // the others use the side's normal PATH.
    const std::string p =
        f.missing.empty() ? (f.side == host ? hostPath : agentPath_) : pathWithout(f.missing, standIns);
    RunResult r;
    if (f.line == "running as root") {
      // Runs host doctor as an unprivileged uid and gid with no supplementary groups.
      r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kKorlan, "doctor", "--host"},
              {.env = {{"PATH", p}}});
    } else {
      r = f.side == host ? doctorOnHost(p) : doctorInContainer(p);
    }
    // Undone before the checks, so the next entry starts from the provisioned state whatever these
    // find.
    f.undo();
    EXPECT_EQ(r.status, 1) << f.line << "\n" << r.output;
    // The check's name must start a line as "FAIL name: ".
    EXPECT_NE(r.output.find("\nFAIL " + f.line + ": "), std::string::npos) << f.line << "\n" << r.output;
    if (f.alone) {
      EXPECT_EQ(count(r.output, "FAIL"), 1u) << f.line << "\n" << r.output;
    }
  }

  // Last, the daemon itself: neither side finds it.
  daemon_->signal(SIGTERM);
  daemon_->wait();
  auto h = doctorOnHost(hostPath);
  EXPECT_NE(h.output.find("\nFAIL daemon answering: "), std::string::npos) << h.output;
  auto c = doctorInContainer(agentPath_);
  EXPECT_NE(c.output.find("\nFAIL daemon socket /srv/korlan/daemon.sock answering: "), std::string::npos)
      << c.output;
  EXPECT_EQ(c.status, 1);
}

TEST_F(FlowTest, AnErrorReplyIsTriedAgainLater) {
  writeFile(kHost / "docker-pid", "0\n");  // the container is "not running"
  startAgent();
  std::vector<Clock::time_point> failures;
  // Polls every 50 ms for up to 20 s and timestamps each new failure line, so the gap between the
  // first two measures the agent's retry interval, which must lie between 4.5 and 8 s.
  for (auto deadline = Clock::now() + 20s; failures.size() < 2 && Clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    if (count(agent_->output(), "notifyToDaemon err= webvirtcloud is not running") > failures.size()) {
      failures.push_back(Clock::now());
    }
  }
  ASSERT_EQ(failures.size(), 2u) << agent_->output();
  EXPECT_GE(failures[1] - failures[0], 4500ms);
  EXPECT_LE(failures[1] - failures[0], 8s);
  // The same error also shows up in the agent's start-up reply.
  EXPECT_NE(agent_->output().find("startup resp err= webvirtcloud is not running"), std::string::npos);
  // With the real pid back, a later retry must succeed.
  writeFile(kHost / "docker-pid", fmt::format("{}\n", container_->pid()));
  EXPECT_TRUE(provisioned()) << agent_->output();
}

}  // namespace
}  // namespace korlan::testing
