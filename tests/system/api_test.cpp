#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/fenx_child.hpp"
#include "support/process.hpp"
#include "system/sandbox.hpp"

namespace korlan::testing {
namespace {

using namespace std::chrono_literals;

const std::string kFakes = "/run/fakes";
const std::string kCalls = kFakes + "/calls.log";
// This text is bind-mounted over /proc/cmdline; the bootArgs the tests expect, "pci=realloc
// iommu=pt", are the last two words of it.
const std::string kCmdline =
    "console=ttyS0,115200 root=PARTUUID=0a1b2c3d-0000-1111-2222-333344445555 rootwait noinitrd  pci=realloc "
    "iommu=pt\n";

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  // The stream is a temporary, so the file is flushed and closed before chmod runs.
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Reply {
  unsigned status = 0;
  std::string head, body;
  std::string header(const std::string& name) const {
    std::smatch m;
    // The head keeps the status line and the "\r\n" after the last header, so every header, the
    // last one included, has a "\r\n" on both sides.
    if (std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)))
      return m[1];
    return {};
  }
};

Reply request(const std::string& method, const std::string& target, const std::string& body = {}) {
  auto c = SocketClient::connect(kSocket);
  if (!c) return {};
  // A Content-Length is always sent, "Content-Length: 0" included, so the daemon reads an empty
  // body as exactly zero bytes.
  c->send(fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n{}", method, target,
                      body.size(), body));
  std::string raw = c->readResponse();
  Reply r;
  auto end = raw.find("\r\n\r\n");
  // On a failed connection or an empty read, the Reply keeps status 0, which no case expects.
  if (end == std::string::npos) return r;
  // The head is cut after the first "\r\n" of the blank line, which keeps the terminator that
  // header() relies on.
  r.head = raw.substr(0, end + 2);
  r.body = raw.substr(end + 4);
  // Offset 9 skips "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
  r.status = static_cast<unsigned>(std::atoi(raw.c_str() + 9));
  return r;
}

// The daemon with stand-ins for docker, uci and the host's network service,
// which record every call, and a "container": a process in a network
// namespace of its own, whose pid the stand-in docker reports.
class ApiTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ::mkdir(kFakes.c_str(), 0755);
    // inspect answers with the container's pid from docker-pid, and ps with the port mappings from
    // docker-ports.
    writeFile(kFakes + "/docker", R"(#!/bin/sh
echo "docker $*" >> /run/fakes/calls.log
case "$1" in
  inspect) cat /run/fakes/docker-pid ;;
  ps) cat /run/fakes/docker-ports ;;
esac
)",
              0755);
    // add_list drops everything up to the first '=' and appends the rest, e.g.
    // "network.@device[0].ports=vm-ext" appends " vm-ext" to uci-ports.
    writeFile(kFakes + "/uci", R"(#!/bin/sh
echo "uci $*" >> /run/fakes/calls.log
case "$1" in
  get) cat /run/fakes/uci-ports ;;
  add_list) printf ' %s' "${2#*=}" >> /run/fakes/uci-ports ;;
esac
)",
              0755);
    ::mkdir((kFakes + "/init.d").c_str(), 0755);
    writeFile(kFakes + "/init.d/network", "#!/bin/sh\necho \"network $*\" >> /run/fakes/calls.log\n", 0755);
    ASSERT_EQ(::mount((kFakes + "/init.d").c_str(), "/etc/init.d", nullptr, MS_BIND, nullptr), 0);
    writeFile(kFakes + "/cmdline", kCmdline);
    ASSERT_EQ(::mount((kFakes + "/cmdline").c_str(), "/proc/cmdline", nullptr, MS_BIND, nullptr), 0);
    writeFile(kFakes + "/uci-ports", "lan1 lan2");
    writeFile(kFakes + "/docker-ports", "0.0.0.0:6009->80/tcp, :::6009->80/tcp\n");
    writeFile(kCalls, "");

    // unshare puts sleep into a new network namespace under the same pid, so /proc/<pid>/ns/net is
    // the container's namespace.
    container_.emplace(Process::start({"unshare", "--net", "sleep", "1000"}));
    // Gives unshare time to enter its namespace before its pid is written out.
    std::this_thread::sleep_for(100ms);
    writeFile(kFakes + "/docker-pid", fmt::format("{}\n", container_->pid()));

    const char* path = std::getenv("PATH");
    daemon_.emplace(Process::start(
        {kKorlan, "korlandaemon"},
        {.env = {{"PATH", kFakes + ":" + (path ? path : "/usr/bin:/bin")}, {"STTRACE", "korlan"}}}));
    ASSERT_TRUE(waitForSocket(kSocket));
  }

  void TearDown() override {
    // The daemon is stopped first, so it makes no further calls while the container and the mounts
    // are taken away.
    daemon_->signal(SIGTERM);
    daemon_->wait();
    daemon_.reset();
    container_.reset();
    ::system("ip link del vm-ext 2>/dev/null");
    ::umount2("/proc/cmdline", MNT_DETACH);
    ::umount2("/etc/init.d", MNT_DETACH);
    SandboxTest::TearDown();
  }

  bool inContainer(const std::string& link) {
    // nsenter runs ip inside the container's namespace, so an exit status of 0 means the link
    // exists there.
    return ::system(fmt::format("nsenter --net=/proc/{}/ns/net ip link show {} >/dev/null 2>&1",
                                container_->pid(), link)
                        .c_str()) == 0;
  }

  // The script lines the daemon logged for its last bring-up.
  std::string lastScript() {
    std::string out = daemon_->output();
    auto at = out.rfind("startupCmds= ");
    if (at == std::string::npos) return {};
    // 13 is the length of "startupCmds= "; the result is the rest of that line.
    return out.substr(at + 13, out.find('\n', at) - at - 13);
  }

  std::optional<Process> container_;
  std::optional<Process> daemon_;
};

TEST_F(ApiTest, RouterAnswers) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string location, allow, body;
  };
  // Each row gives the status expected for that method and target, plus the exact Location, Allow
  // and body; an empty string means that header must be missing.
  const std::vector<Case> cases = {
      {"GET", "/api/test/", 200, "", "", "test"},
      {"GET", "/api/test", 301, "/api/test/", "", "<a href=\"/api/test/\">Moved Permanently</a>.\n\n"},
      {"POST", "/api/korlan/webvirtcloud/startup", 307, "/api/korlan/webvirtcloud/startup/", "", ""},
      {"POST", "/api/korlan/running/", 405, "", "GET, OPTIONS", "Method Not Allowed\n"},
      {"GET", "/api/korlan/webvirtcloud/startup/", 405, "", "OPTIONS, POST", "Method Not Allowed\n"},
      {"OPTIONS", "/api/korlan/running/", 200, "", "GET, OPTIONS", ""},
      {"GET", "/", 404, "", "", "404 page not found\n"},
      {"GET", "/api/nothing/", 404, "", "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(ApiTest, RunningStatusFollowsTheChild) {
  const std::string offline = R"({"result":{"bootArgs":"pci=realloc iommu=pt","version":"0.3.8"}})"
                              "\n";
  auto before = request("GET", "/api/korlan/running/");
  EXPECT_EQ(before.status, 200u);
  EXPECT_EQ(before.header("Content-Type"), "application/json");
  EXPECT_EQ(before.body, offline);
  {
    TestChild child(kSocket, "webvirtcloud");
    ASSERT_TRUE(child.registered());
    EXPECT_EQ(request("GET", "/api/korlan/running/").body,
              R"({"result":{"bootArgs":"pci=realloc iommu=pt","version":"0.3.8","webvirtcloudOnline":true}})"
              "\n");
    child.kill();
    // Gives the daemon time to notice the child has gone before the status is asked for again.
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(request("GET", "/api/korlan/running/").body, offline) << "a dead child is offline";
}

TEST_F(ApiTest, StartupWiresTheContainerIn) {
  const std::string pid = std::to_string(container_->pid());
  auto fresh = request("POST", "/api/korlan/webvirtcloud/startup/", "{}");
  // httpPort 6009 is the host port in the fake "docker ps" output.
  EXPECT_EQ(fresh.body, R"({"result":{"bootArgs":"pci=realloc iommu=pt","httpPort":6009}})"
                        "\n");
  EXPECT_EQ(lastScript(), "[set -e DOCKER_PID=" + pid +
                              " ip link add vm-int type veth peer name vm-ext ip link set vm-ext up"
                              " ip link set netns ${DOCKER_PID} dev vm-int echo OK]");
  EXPECT_EQ(::system("ip link show vm-ext | grep -q 'state UP\\|,UP'"), 0) << "the host end is up";
  EXPECT_TRUE(inContainer("vm-int")) << "the inner end is in the container";
  // The calls come in this order: the pid lookup, reading the bridge ports, adding vm-ext,
  // committing, reloading the network, then the port lookup.
  EXPECT_EQ(readFile(kCalls),
            "docker inspect --format {{ .State.Pid }} webvirtcloud\n"
            "uci get network.@device[0].ports\n"
            "uci add_list network.@device[0].ports=vm-ext\n"
            "uci commit network\n"
            "network reload\n"
            "docker ps --all -f name=webvirtcloud --format {{.Ports}}\n");

  // Everything is in place: the script only checks, uci is left alone.
  writeFile(kCalls, "");
  // With vm-ext present and hasVmInt true, the script has no ip commands left, and uci is not
  // touched because vm-ext is already listed in uci-ports.
  auto again = request("POST", "/api/korlan/webvirtcloud/startup/", R"({"hasVmInt":true})");
  EXPECT_EQ(again.body, fresh.body);
  EXPECT_EQ(lastScript(), "[set -e DOCKER_PID=" + pid + " echo OK]");
  EXPECT_EQ(readFile(kCalls).find("add_list"), std::string::npos);
  EXPECT_EQ(readFile(kCalls).find("network reload"), std::string::npos);

  // The host end exists but the container claims no inner end: the move is
  // tried, and fails, since the inner end is in the container already.
  auto moved = request("POST", "/api/korlan/webvirtcloud/startup/", "{}");
  // The failed script reaches the client as a JSON error in the body of a normal reply.
  EXPECT_EQ(moved.body, R"({"error":"exit status 1","success":-1})"
                        "\n");
  EXPECT_EQ(lastScript(),
            "[set -e DOCKER_PID=" + pid + " ip link set netns ${DOCKER_PID} dev vm-int echo OK]");

  // The pair is gone but the container says it has its end: a new pair,
  // nothing moved.
  ASSERT_EQ(::system(("nsenter --net=/proc/" + pid + "/ns/net ip link del vm-int").c_str()), 0);
  // vm-ext vanished together with vm-int, so a new pair is created, but it is not moved because
  // the body says the container already has its end.
  auto rebuilt = request("POST", "/api/korlan/webvirtcloud/startup/", R"({"hasVmInt":true})");
  EXPECT_EQ(rebuilt.body, fresh.body);
  EXPECT_EQ(lastScript(),
            "[set -e DOCKER_PID=" + pid +
                " ip link add vm-int type veth peer name vm-ext ip link set vm-ext up echo OK]");
}

TEST_F(ApiTest, StartupNeedsARunningContainerAndABody) {
  // A reported pid of 0 is taken to mean the container is not running.
  writeFile(kFakes + "/docker-pid", "0\n");
  auto stopped = request("POST", "/api/korlan/webvirtcloud/startup/", "{}");
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.body, R"({"error":"webvirtcloud is not running","success":-1})"
                          "\n");
  auto empty = request("POST", "/api/korlan/webvirtcloud/startup/", "");
  // An empty body gives the error "EOF", even though the request's Content-Length is 0.
  EXPECT_EQ(empty.body, R"({"error":"EOF","success":-1})"
                        "\n");
  writeFile(kFakes + "/docker-pid", "not a pid\n");
  request("POST", "/api/korlan/webvirtcloud/startup/", "{}");
  // An unparsable pid is logged as a warning that quotes the bad value.
  EXPECT_NE(daemon_->output().find("WARNING: docker pid err= not a pid\n"), std::string::npos)
      << daemon_->output();
}

TEST_F(ApiTest, NumbersBeyondADoubleGetTheErrorReplyOnAConnectionThatLives) {
  auto c = SocketClient::connect(kSocket);
  ASSERT_TRUE(c);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"hasVmInt":1e999})", "1e999"}, {R"({"hasVmInt":-1e999})", "-1e999"}, {"[1e400]", "1e400"}};
  for (const auto& [body, number] : cases) {
    c->send(
        fmt::format("POST /api/korlan/webvirtcloud/startup/ HTTP/1.1\r\nHost: localhost\r\n"
                    "Content-Length: {}\r\n\r\n{}",
                    body.size(), body));
    const std::string reply = c->readResponse();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << body << ": " << reply;
    EXPECT_TRUE(reply.ends_with(R"({"error":"invalid JSON: number overflow parsing ')" + number +
                                R"('","success":-1})"
                                "\n"))
        << reply;
  }
  // The same connection is reused after the three error replies, which shows none of them closed
  // it.
  c->send("GET /api/test/ HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(c->readResponse().ends_with("\r\n\r\ntest")) << "the connection is kept alive";
}

TEST_F(ApiTest, ControlCommands) {
  auto raw = run({kKorlan, "runningStatus"});
  EXPECT_EQ(raw.status, 0);
  // The control command prints the daemon's body, which already ends in a newline, followed by a
  // newline of its own.
  EXPECT_EQ(raw.output, R"({"result":{"bootArgs":"pci=realloc iommu=pt","version":"0.3.8"}})"
                        "\n\n");
  auto pretty = run({kKorlan, "runningStatus", "-pretty", "-sock", kSocket});
  EXPECT_EQ(pretty.output,
            "{\n  \"result\": {\n    \"bootArgs\": \"pci=realloc iommu=pt\",\n    \"version\": \"0.3.8\"\n"
            "  }\n}\n");
  // The command works with or without the leading slash.
  for (std::string url : {"/api/test/", "api/test/", "api/test"}) {  // the last one follows a redirect
    auto got = run({kKorlan, "get", "--url", url});
    EXPECT_EQ(got.status, 0) << url;
    EXPECT_EQ(got.output, "test\n") << url;
  }
  auto missing = run({kKorlan, "get", "--url", "api/nothing/"});
  EXPECT_EQ(missing.output, "404 page not found\n\n") << "an error status is printed like any body";

  auto agent = Process::start({kKorlan, "webvirtcloud", "--sock", kSocket});
  std::string forwarded;
  // Polls for up to 100 tries, 50 ms apart (about 5 s), until the agent has registered and the
  // daemon forwards the request to it.
  for (int i = 0; i < 100 && forwarded != "test wevirtcloud\n"; ++i, std::this_thread::sleep_for(50ms)) {
    forwarded = run({kKorlan, "get", "--url", "api/webvirtcloud/test/"}).output;
  }
  EXPECT_EQ(forwarded, "test wevirtcloud\n");
  agent.signal(SIGTERM);
  agent.wait();

  auto noUrl = run({kKorlan, "get"});
  EXPECT_EQ(noUrl.status, 1);
  EXPECT_EQ(noUrl.output, "url is empty\n");
  // No daemon listens on this path, so the command fails with exit status 1 and reports the dial
  // error.
  auto nobody = run({kKorlan, "runningStatus", "--sock", "/run/nobody.sock"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_TRUE(
      nobody.output.starts_with("run daemon failed, err= Get \"http://localhost/api/korlan/running/\": "
                                "dial unix /run/nobody.sock: "))
      << nobody.output;
}

}  // namespace
}  // namespace korlan::testing
