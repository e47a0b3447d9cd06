// What an operator runs and reads: the version, readiness and socket
// activation under a stand-in for the service manager, the access log and
// the metrics.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/fenx_child.hpp"
#include "support/process.hpp"
#include "system/sandbox.hpp"
#include "version.hpp"

namespace korlan::testing {
namespace {

using namespace std::chrono_literals;

// Each spelling must exit 0 and print exactly one line, built from the compile-time
// KORLAN_VERSION, so both spellings give identical output.
TEST(VersionTest, BothSpellingsPrintTheOneVersion) {
  for (const char* spelling : {"--version", "version"}) {
    auto r = run({kKorlan, spelling});
    EXPECT_EQ(r.status, 0) << spelling;
    EXPECT_EQ(r.output, "korlan " KORLAN_VERSION "\n") << spelling;
  }
}

// Builds a Unix address from a filesystem path or, when the string starts with '@', an abstract
// name. The length covers only the name's bytes, with no trailing NUL: "@korlan-notify-test" has
// 19 characters, so len = offsetof(sun_path) + 19. The address must be non-empty, since its first
// byte is read, and must fit in sun_path, since all its bytes are copied.
sockaddr_un unixAddress(const std::string& address, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address.data(), address.size());
  // Turning '@' into NUL puts the name in the abstract namespace, with no file behind it; len, not
  // a terminator, marks where the name ends.
  if (address[0] == '@') addr.sun_path[0] = '\0';
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  return addr;
}

// The service manager's end of the notification protocol.
class NotifySocket {
 public:
  // Binds the datagram socket that NOTIFY_SOCKET names, so the daemon's notifications arrive here;
  // a failed bind is recorded as a test failure, not thrown.
  explicit NotifySocket(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    auto addr = unixAddress(address_, len);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << address_;
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& address() const { return address_; }
  // The next datagram, or empty when none comes in time.
  std::string next(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    // Waits up to timeout for one datagram; a timeout or a poll error returns "", and that fails
    // any comparison with an expected message.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buf[4096];
    // One recv takes one whole datagram of up to 4096 bytes; an error or an empty datagram also
    // yields "".
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string address_;
  int fd_ = -1;
};

// What systemd does for korlan-daemon.socket: it binds the daemon's socket
// and keeps it across the daemon's restarts.
int bindDaemonSocket() {
  ::mkdir("/var/run/korlan", 0755);
  // The test owns this listener and closes it. It passes the listener to one daemon after another,
  // so the socket file and its backlog outlive each daemon process.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  auto addr = unixAddress(kSocket, len);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::chmod(kSocket.c_str(), 0660), 0);
  // SOMAXCONN lets connections queue while no daemon is running to accept them.
  EXPECT_EQ(::listen(fd, SOMAXCONN), 0);
  return fd;
}

class ServiceManagerTest : public SandboxTest {};

TEST_F(ServiceManagerTest, ReadyOnceListeningWatchdogAndStopping) {
  // One pass with an abstract address and one with a filesystem path covers both forms of
  // NOTIFY_SOCKET.
  for (const std::string& address : {std::string("@korlan-notify-test"), std::string("/run/notify.sock")}) {
    NotifySocket notify(address);
    auto d = Process::start({kKorlan, "korlandaemon"},
                            {.env = {{"NOTIFY_SOCKET", address}, {"WATCHDOG_USEC", "200000"}}});
    // READY=1 must be the first datagram, and the request right after it shows the daemon already
    // serves once it says so.
    EXPECT_EQ(notify.next(), "READY=1") << address << d.output();
    EXPECT_EQ(httpGet(kSocket, "/api/test/").substr(0, 15), "HTTP/1.1 200 OK") << "serving when ready";
    EXPECT_EQ(notify.next(), "WATCHDOG=1") << address;
    EXPECT_EQ(notify.next(), "WATCHDOG=1") << address;
    d.signal(SIGTERM);
    std::string last;
    // Watchdog pings can still arrive after SIGTERM, so they are skipped; the first other datagram
    // must be STOPPING=1. A timeout returns "", which ends the loop and fails the check.
    while ((last = notify.next()) == "WATCHDOG=1") {
    }
    EXPECT_EQ(last, "STOPPING=1") << address;
    EXPECT_EQ(d.wait(), 0) << d.output();
  }
}

TEST_F(ServiceManagerTest, ActivatedDaemonServesThePassedSocketAndLeavesIt) {
  // Each daemon inherits this listener through passListener instead of binding the socket itself.
  int lis = bindDaemonSocket();
  auto d = Process::start({kKorlan, "korlandaemon"}, {.passListener = lis});
  EXPECT_TRUE(httpGet(kSocket, "/api/test/").ends_with("\r\n\r\ntest")) << d.output();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.output();
  // The daemon must not unlink the socket file when it exits, since the listener belongs to the
  // test.
  EXPECT_EQ(::access(kSocket.c_str(), F_OK), 0) << "the manager's socket file stays";

  // With no daemon running, a client still gets in and waits in the backlog
  // for the next one.
  auto waiting = SocketClient::connect(kSocket);
  // The connect succeeds against the listen backlog even though no process accepts. The request
  // written next is answered only by the second daemon.
  ASSERT_TRUE(waiting);
  waiting->send("GET /api/test/ HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto next = Process::start({kKorlan, "korlandaemon"}, {.passListener = lis});
  EXPECT_TRUE(waiting->readResponse().ends_with("\r\n\r\ntest")) << next.output();
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(), 0);
  ::close(lis);
}

// A connected socketpair end stands where a listener belongs. The daemon must exit 1 with exactly
// this message, naming descriptor 3, the descriptor an inherited socket occupies.
TEST_F(ServiceManagerTest, NotAListeningSocketIsRefused) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto r = Process::start({kKorlan, "korlandaemon"}, {.passListener = fds[0]});
  EXPECT_EQ(r.wait(), 1);
  EXPECT_EQ(r.output(),
            "run daemon failed, err= socket activation: descriptor 3 is not a listening Unix "
            "stream socket\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

// Restarts the daemon three times under steady client load on one inherited listener; no connect
// may fail and no request may go unanswered.
TEST_F(ServiceManagerTest, RestartUnderActivationRefusesNoConnection) {
  int lis = bindDaemonSocket();
  // Held by unique_ptr so that each restart can replace the Process with a new one.
  auto d = std::make_unique<Process>(Process::start({kKorlan, "korlandaemon"}, {.passListener = lis}));
  std::atomic<bool> stop = false;
  std::atomic<int> answered = 0, refused = 0, unanswered = 0;
  std::thread clients([&] {
    // Loops until stop. A failed connect counts as refused; otherwise one request is sent, and its
    // reply must end with the test body within 10 s.
    while (!stop) {
      auto c = SocketClient::connect(kSocket);
      if (!c) {
        ++refused;
        continue;
      }
      c->send("GET /api/test/ HTTP/1.1\r\nHost: localhost\r\n\r\n");
      // The reply decides which counter is incremented.
      ++(c->readResponse(10s).ends_with("\r\n\r\ntest") ? answered : unanswered);
    }
  });
  // Polls every 10 ms for up to 1000 rounds (about 10 s) until answered reaches n. It fails
  // nothing itself; the final counts do.
  auto waitAnswers = [&](int n) {
    for (int i = 0; i < 1000 && answered < n; ++i)
      std::this_thread::sleep_for(10ms);
  };
  for (int restart = 1; restart <= 3; ++restart) {
    // Each round lets 50 more requests be answered before the daemon is stopped and replaced while
    // clients keep connecting.
    waitAnswers(answered + 50);
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait(), 0) << d->output();
    d = std::make_unique<Process>(Process::start({kKorlan, "korlandaemon"}, {.passListener = lis}));
  }
  waitAnswers(answered + 50);
  stop = true;
  clients.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(unanswered, 0);
  // Four waits for 50 answers each (three rounds plus the last) give at least 200 when none of
  // them timed out.
  EXPECT_GE(answered, 200);
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0);
  ::close(lis);
}

TEST_F(ServiceManagerTest, UnderSystemdSocketActivate) {
  if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0)
    GTEST_SKIP() << "systemd-socket-activate is not installed";
  ::mkdir("/var/run/korlan", 0755);
  // systemd-socket-activate binds kSocket itself and starts the daemon only at the first
  // connection, so the socket exists before any daemon runs.
  auto d = Process::start({"/usr/bin/systemd-socket-activate", "-l", kSocket, kKorlan, "korlandaemon"});
  ASSERT_TRUE(waitForSocket(kSocket)) << d.output();
  // It starts the daemon with the first connection.
  EXPECT_TRUE(httpGet(kSocket, "/api/test/").ends_with("\r\n\r\ntest")) << d.output();
  // A second request shows the started daemon keeps serving on the socket it inherited.
  EXPECT_TRUE(httpGet(kSocket, "/api/test/").ends_with("\r\n\r\ntest")) << d.output();
  d.signal(SIGTERM);
  d.wait();
}

// ---------------------------------------------------------------- access log and metrics

const std::string kForwarded = "GET /api/box/x?token=secret HTTP/1.1\r\nHost: localhost\r\n\r\n";

class ForwardingTest : public SandboxTest {
 protected:
  // Each test gets a fresh daemon with STTRACE=korlan, so its output carries the DEBUG access
  // lines; daemon_ is optional because it is created here, not at construction.
  void SetUp() override {
    SandboxTest::SetUp();
    daemon_.emplace(Process::start({kKorlan, "korlandaemon"}, {.env = {{"STTRACE", "korlan"}}}));
    ASSERT_TRUE(waitForSocket(kSocket)) << daemon_->output();
  }
  void TearDown() override {
    daemon_->signal(SIGTERM);
    daemon_->wait();
    SandboxTest::TearDown();
  }
  // The daemon's access lines so far.
  std::vector<std::string> accessLines() {
    std::vector<std::string> lines;
    std::istringstream out(daemon_->output());
    // Rescans the whole output on each call, so the result holds every access line so far, in
    // order.
    for (std::string line; std::getline(out, line);) {
      if (line.find("DEBUG: access ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  std::vector<std::string> waitAccessLines(std::size_t n) {
    // Polls every 10 ms, up to 500 rounds (about 5 s), and returns whatever lines exist then;
    // callers check the count.
    for (int i = 0; i < 500 && accessLines().size() < n; ++i)
      std::this_thread::sleep_for(10ms);
    return accessLines();
  }
  std::optional<Process> daemon_;
};

TEST_F(ForwardingTest, AccessLineTellsWhoWhatHowMuchAndHowItEnded) {
  TestChild answering(kSocket, "box", kForwarded.size());
  ASSERT_TRUE(answering.registered());
  {
    auto c = SocketClient::connect(kSocket);
    ASSERT_TRUE(c);
    c->send(kForwarded);
    EXPECT_EQ(c->readResponse(), kChildAnswer);
  }
  // Over before the next child replaces this one.
  ASSERT_EQ(waitAccessLines(1).size(), 1u) << daemon_->output();
  // A child that never answers and then dies under the forwarded connection.
  TestChild dying(kSocket, "box");
  ASSERT_TRUE(dying.registered());
  auto c = SocketClient::connect(kSocket);
  ASSERT_TRUE(c);
  c->send(kForwarded);
  std::this_thread::sleep_for(200ms);
  dying.kill();
  // Killing the child ends the forwarded connection with no reply at all.
  EXPECT_EQ(c->readToEnd(), "");

  auto lines = waitAccessLines(2);
  ASSERT_EQ(lines.size(), 2u) << daemon_->output();
  // Captures bytes to the child, bytes from it, the end reason and the err text. The path group
  // holds no query, and the loop checks that "secret" never appears.
  const std::regex line(
      R"(DEBUG: access child= "box" method= GET path= "/api/box/x" toChild= (\d+) fromChild= (\d+) )"
      R"(duration= [0-9]+\.[0-9]{6}s end= (\w+) err= (.*))");
  // The first ends when the client hangs up after its answer, or, when the
  // child is quicker to close on the client's end of stream, with the child.
  struct Case {
    // Expected values in log order: the answered request carried the whole request and answer; the
    // dying one carried the request, got 0 bytes back, ended child_failed, and had err other than
    // "<nil>".
    std::size_t toChild, fromChild;
    std::set<std::string> ends;
    bool failed;
  } cases[] = {{kForwarded.size(), kChildAnswer.size(), {"client_closed", "child_closed"}, false},
               {kForwarded.size(), 0, {"child_failed"}, true}};
  for (std::size_t i = 0; i < 2; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, line)) << lines[i];
    EXPECT_EQ(std::stoul(m[1]), cases[i].toChild) << lines[i];
    EXPECT_EQ(std::stoul(m[2]), cases[i].fromChild) << lines[i];
    EXPECT_TRUE(cases[i].ends.contains(m[3])) << lines[i];
    // "<nil>" is the err text of a connection that ended without error.
    EXPECT_EQ(m[4] != "<nil>", cases[i].failed) << lines[i];
    EXPECT_EQ(lines[i].find("secret"), std::string::npos) << "the query stays out of the log";
  }
}

// "name{label="value",...}" -> value, as the Prometheus client library reads
// the scrape.
using Samples = std::map<std::string, double>;

// Prints each sample as name{labels} value, with labels sorted by name, so each line's key matches
// the strings the tests look up.
constexpr const char* kParser = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        labels = ",".join('%s="%s"' % kv for kv in sorted(s.labels.items()))
        print("%s{%s} %r" % (s.name, labels, s.value))
)";

bool haveParser() {
  return run({"/usr/bin/python3", "-c", "import prometheus_client"}).status == 0;
}

// Writes the body to a file, runs the script on it, and splits each output line at its last space:
// "korlan_connections_active{} 1.0" gives key "korlan_connections_active{}" and value 1.0. The
// last space is used because label values may contain spaces.
Samples parse(const std::string& body) {
  const std::string path = "/run/scrape.txt";
  std::ofstream(path) << body;
  auto r = run({"/usr/bin/python3", "-c", kParser, path});
  EXPECT_EQ(r.status, 0) << r.output << body;
  Samples samples;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    auto blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return samples;
}

// One scrape of `path`: its samples, after checking the content type.
Samples scrape(const std::string& path) {
  auto resp = httpGet(kSocket, path);
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp;
  EXPECT_NE(resp.find("\r\nContent-Type: text/plain; version=0.0.4\r\n"), std::string::npos) << resp;
  auto body = resp.find("\r\n\r\n");
  // A reply without a header/body separator is parsed as an empty body.
  return parse(body == std::string::npos ? std::string() : resp.substr(body + 4));
}

// Makes a registration head whose size parameter equals the head's own length. The four-character
// placeholder becomes four digits, so the length is unchanged: for "bad" the head is 62 bytes,
// giving size=0062. Heads of 10000 bytes or more would need five digits.
std::string registrationOf(const std::string& name) {
  std::string head = "GET /api/register/" + name + "/?size=NNNN HTTP/1.1\r\nHost: localhost\r\n\r\n";
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04zu", head.size());
  head.replace(head.find("NNNN"), 4, digits);
  return head;
}

TEST_F(ForwardingTest, DaemonMetricsMoveByTheTraffic) {
  if (!haveParser()) GTEST_SKIP() << "python3-prometheus-client is not installed (scripts/deps.sh)";
  auto silent = SocketClient::connect(kSocket);  // will miss the head deadline
  ASSERT_TRUE(silent);
  // Counts /api/metrics scrapes, which are api connections themselves; the check on api
  // connections subtracts the one made before `before`.
  int scrapes = 1;
  auto before = scrape("/api/metrics");

  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(httpGet(kSocket, "/api/test/").ends_with("test"));
  {
    auto junk = SocketClient::connect(kSocket);
    junk->send("NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(junk->readToEnd(), "");
    auto big = SocketClient::connect(kSocket);
    // 2 << 20 is 2 MiB of header. It is written from another thread, so the main thread can see
    // the daemon close the connection while the write is still going on.
    std::thread writer([&] { big->send("GET / HTTP/1.1\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n"); });
    EXPECT_EQ(big->readToEnd(10s), "");
    writer.join();
    // Leaves scope, and so closes, without sending a byte.
    auto gone = SocketClient::connect(kSocket);  // closes before a byte
  }
  {
    auto startup = SocketClient::connect(kSocket);
    startup->send(
        "POST /api/korlan/webvirtcloud/startup/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}");
    // The startup attempt must report webvirtcloud as not running; the wait is 30 s, and its
    // failed bring-up is counted below.
    EXPECT_NE(startup->readResponse(30s).find("webvirtcloud is not running"), std::string::npos);
  }
  TestChild first(kSocket, "box", kForwarded.size());
  ASSERT_TRUE(first.registered());
  {
    auto c = SocketClient::connect(kSocket);
    c->send(kForwarded);
    EXPECT_EQ(c->readResponse(), kChildAnswer);
  }
  // Waits for the forwarded connection's access line, so its byte counts are final before the
  // second child replaces the first.
  waitAccessLines(1);
  TestChild second(kSocket, "box");
  ASSERT_TRUE(second.registered());
  EXPECT_EQ(scrape("/api/metrics").count(R"(korlan_child_rtt_seconds{child="box"})"), 1u) << "a live child";
  ++scrapes;
  // Registering a second "box" makes the daemon close the first, which is counted as replaced.
  EXPECT_TRUE(first.closedByDaemon(5s));
  second.kill();
  auto bad = SocketClient::connect(kSocket);
  bad->send(registrationOf("bad"));
  EXPECT_EQ(bad->readExactly(19).size(), 19u);
  bad->send(std::string("\x09\x03\x00\x00\x00\x00\x00\x00", 8));  // version 9
  EXPECT_TRUE(bad->readToEnd());
  // silent never sent a request and must be closed within 20 s, at the head deadline.
  EXPECT_TRUE(silent->readToEnd(20s)) << "closed at the head deadline";

  Samples after;
  // Scrapes up to 100 times, 50 ms apart, until the killed child's read_error drop shows; every
  // scrape adds to scrapes.
  for (int i = 0; i < 100; ++i) {
    after = scrape("/api/metrics");
    ++scrapes;
    if (after[R"(korlan_child_sessions_dropped_total{child="box",reason="read_error"})"] >= 1) break;
    std::this_thread::sleep_for(50ms);
  }
  // operator[] yields 0 for a sample a scrape lacks, so a counter first seen after the traffic
  // moves by its full value.
  auto moved = [&](const std::string& name) { return after[name] - before[name]; };
  EXPECT_EQ(moved(R"(korlan_connections_accepted_total{route="api"})"), 2 + 1 + (scrapes - 1));
  // Four rejections, one for each first-request failure reason checked next.
  EXPECT_EQ(moved(R"(korlan_connections_accepted_total{route="rejected"})"), 4);
  // Three registrations: first, second and bad.
  EXPECT_EQ(moved(R"(korlan_connections_accepted_total{route="registration"})"), 3);
  EXPECT_EQ(moved(R"(korlan_connections_accepted_total{route="forward"})"), 1);
  for (const char* reason : {"malformed", "head_too_large", "closed", "deadline"})
    EXPECT_EQ(moved(std::string(R"(korlan_first_request_failures_total{reason=")") + reason + "\"}"), 1)
        << reason;
  // Absolute values, not deltas: the only forwarded connection in this test's daemon is the one
  // sent to first.
  EXPECT_EQ(after[R"(korlan_forwarded_bytes_total{child="box",direction="to_child"})"], kForwarded.size());
  EXPECT_EQ(after[R"(korlan_forwarded_bytes_total{child="box",direction="from_child"})"],
            kChildAnswer.size());
  // Two sessions registered: first and second.
  EXPECT_EQ(after[R"(korlan_child_sessions_registered_total{child="box"})"], 2);
  EXPECT_EQ(after[R"(korlan_child_sessions_replaced_total{child="box"})"], 1);
  EXPECT_EQ(after[R"(korlan_child_sessions_dropped_total{child="box",reason="replaced"})"], 1);
  EXPECT_EQ(after[R"(korlan_child_sessions_dropped_total{child="box",reason="read_error"})"], 1);
  EXPECT_EQ(after[R"(korlan_child_sessions_dropped_total{child="bad",reason="bad_frame"})"], 1);
  // A dead child's entry is gone with its session: no live gauges for it.
  EXPECT_EQ(after.count(R"(korlan_child_session_up{child="box"})"), 0u);
  EXPECT_EQ(after.count(R"(korlan_child_rtt_seconds{child="box"})"), 0u);
  EXPECT_EQ(moved(R"(korlan_network_bringups_total{result="failed"})"), 1);
  EXPECT_EQ(moved(R"(korlan_network_bringups_duration_seconds_count{})"), 1);
  EXPECT_EQ(moved(R"(korlan_shell_batches_total{result="failed"})"), 1) << "docker inspect";
  // The after scrape's own connection is open while it is served, so at least 1.
  EXPECT_GE(after[R"(korlan_connections_active{})"], 1) << "the scrape itself";
  EXPECT_GT(after["process_resident_memory_bytes{}"], 0);
  EXPECT_GT(after["process_open_fds{}"], 0);
  const double now = static_cast<double>(std::time(nullptr));
  // Start time must be within 600 s of now.
  EXPECT_LT(std::abs(after["process_start_time_seconds{}"] - now), 600);
}

TEST_F(ForwardingTest, AgentMetricsReachTheHostThroughTheForwarding) {
  if (!haveParser()) GTEST_SKIP() << "python3-prometheus-client is not installed (scripts/deps.sh)";
  auto agent = Process::start({kKorlan, "webvirtcloud", "--sock", kSocket});
  Samples agentSide;
  // Polls the forwarded metrics path up to 200 times, 50 ms apart, until the agent is registered
  // and its reply parses into samples.
  for (int i = 0; i < 200 && agentSide.empty(); ++i) {
    auto resp = httpGet(kSocket, "/api/webvirtcloud/metrics");
    if (resp.starts_with("HTTP/1.1 200 OK")) agentSide = parse(resp.substr(resp.find("\r\n\r\n") + 4));
    if (agentSide.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(agentSide.empty()) << agent.output();
  EXPECT_EQ(agentSide[R"(korlan_agent_registrations_total{result="ok"})"], 1);
  EXPECT_EQ(agentSide[R"(korlan_agent_sessions_total{})"], 1);
  EXPECT_EQ(agentSide[R"(korlan_agent_session_up{})"], 1);
  // count checks only that the sample exists, not its value.
  EXPECT_EQ(agentSide.count(R"(korlan_agent_startup_notifications_total{result="failed"})"), 1u);
  EXPECT_EQ(agentSide.count(R"(korlan_agent_provisioning_steps_total{result="ok",step="bridge"})"), 1u);
  EXPECT_GT(agentSide["process_resident_memory_bytes{}"], 0);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

}  // namespace
}  // namespace korlan::testing
