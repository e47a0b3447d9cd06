// Faults and load, on the real binary in sandboxes. Each test checks that
// nothing is lost and that the daemon still answers afterwards. CI runs the
// short form; KORLAN_SOAK=1 runs the long one (more data, more connections,
// more rounds).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "conn/io.hpp"
#include "fenx/stream.hpp"
#include "support/fenx_child.hpp"
#include "support/process.hpp"
#include "system/sandbox.hpp"
#include "utils/sleep.hpp"

namespace korlan::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

bool soak() {
  const char* v = std::getenv("KORLAN_SOAK");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

// Sanitizers slow the big transfers down a lot; they still run, smaller.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::string kOk = "test wevirtcloud";

class ReliabilityTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    startDaemon();
  }
  void TearDown() override {
    agent_.reset();
    stopDaemon();
    SandboxTest::TearDown();
  }

  void startDaemon(const ProcessOptions& options = {}) {
    daemon_.emplace(Process::start({kKorlan, "korlandaemon"}, options));
    ASSERT_TRUE(waitForSocket(kSocket));
  }
  void stopDaemon() {
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait(), 0) << daemon_->output();
    daemon_.reset();
  }
  void startAgent() {
    agent_.emplace(Process::start({kKorlan, "webvirtcloud", "--sock", kSocket}));
    ASSERT_TRUE(agentAnswers()) << "the agent registers";
  }
  static bool agentAnswers(std::chrono::seconds limit = 15s) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      if (httpGet(kSocket, "/api/webvirtcloud/test/").ends_with(kOk)) return true;
    }
    return false;
  }
  static bool daemonAnswers() { return httpGet(kSocket, "/api/test/").ends_with("\r\n\r\ntest"); }
  static std::string runningStatus() { return httpGet(kSocket, "/api/korlan/running/"); }

  std::optional<Process> daemon_, agent_;
};

TEST_F(ReliabilityTest, AgentKilledInTheMiddleOfATransfer) {
  startAgent();
  auto c = SocketClient::connect(kSocket);
  ASSERT_TRUE(c);
  // A large upload on its way to the agent...
  c->send("POST /api/webvirtcloud/test/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10000000\r\n\r\n");
  c->send(std::string(500000, 'u'));
  // ...when the agent dies.
  agent_->signal(SIGKILL);
  agent_->wait();
  EXPECT_TRUE(c->readToEnd(10s).has_value()) << "the client's connection ends";
  EXPECT_TRUE(daemonAnswers());
  std::string status;
  for (int i = 0; i < 100 && (status = runningStatus()).find("webvirtcloudOnline") != std::string::npos;
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status.find("webvirtcloudOnline"), std::string::npos) << "the agent shows offline";
  startAgent();  // a new one registers and serves
  EXPECT_NE(runningStatus().find("\"webvirtcloudOnline\":true"), std::string::npos);
}

TEST_F(ReliabilityTest, DaemonRestartedUnderARunningAgent) {
  startAgent();
  const int rounds = soak() ? 10 : 2;
  for (int i = 0; i < rounds; ++i) {
    stopDaemon();
    startDaemon();
    // The agent dials again at once, or within its 8 s back-off.
    EXPECT_TRUE(agentAnswers(20s)) << "round " << i;
  }
}

TEST_F(ReliabilityTest, RunningOutOfDescriptorsPasses) {
  stopDaemon();
  startDaemon({.maxOpenFiles = 32});
  std::vector<SocketClient> held;
  for (int i = 0; i < 60; ++i) {
    auto c = SocketClient::connect(kSocket);
    if (c) held.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(300ms);
  held.clear();
  // Once descriptors are free again the daemon serves as before.
  bool served = false;
  for (auto deadline = Clock::now() + 10s; !served && Clock::now() < deadline;)
    served = daemonAnswers();
  EXPECT_TRUE(served);
  EXPECT_NE(
      daemon_->output().find("WARNING: serve main err= accept unix /var/run/korlan/daemon.sock: Too many "
                             "open files"),
      std::string::npos)
      << daemon_->output();
}

// Keep-alive clients that made one request each and then sit idle fill the
// descriptor limit; the daemon sheds the longest idle of them so that every
// new client is still answered.
TEST_F(ReliabilityTest, IdleClientsMakeRoomForNewOnes) {
  stopDaemon();
  startDaemon({.maxOpenFiles = 32});
  std::vector<SocketClient> idle;
  for (int i = 0; i < 60; ++i) {
    auto c = SocketClient::connect(kSocket);
    ASSERT_TRUE(c);
    c->send("GET /api/test/ HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(c->readResponse(10s).ends_with("\r\n\r\ntest")) << "client " << i;
    idle.push_back(std::move(*c));
  }
  EXPECT_TRUE(daemonAnswers());
}

// "Max open files" of /proc/PID/limits: the soft and the hard limit.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
  std::ifstream limits(fmt::format("/proc/{}/limits", pid));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(std::strlen("Max open files")));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Both long-running roles hold a descriptor per connection: started under a
// low soft limit, each raises it to the hard one.
TEST_F(ReliabilityTest, TheRolesRaiseTheirDescriptorLimit) {
  stopDaemon();
  const ProcessOptions lowSoftLimit{.softOpenFiles = 256};
  startDaemon(lowSoftLimit);
  auto agent = Process::start({kKorlan, "webvirtcloud", "--sock", kSocket}, lowSoftLimit);
  for (pid_t pid : {daemon_->pid(), agent.pid()}) {
    auto limits = openFileLimits(pid);
    for (auto deadline = Clock::now() + 10s; limits.first == "256" && Clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
      limits = openFileLimits(pid);
    ASSERT_FALSE(limits.second.empty()) << "pid " << pid;
    EXPECT_NE(limits.second, "256") << "a hard limit above the soft one";
    EXPECT_EQ(limits.first, limits.second) << "pid " << pid;
  }
}

TEST_F(ReliabilityTest, TenThousandForwardedConnections) {
  startAgent();
  const int n = soak() ? 15000 : 10000;
  std::vector<SocketClient> clients;
  clients.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto c = SocketClient::connect(kSocket);
    ASSERT_TRUE(c) << "connection " << i;
    clients.push_back(std::move(*c));
  }
  const std::string req = "GET /api/webvirtcloud/test/ HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (int round = 0; round < 2; ++round) {  // kept alive: a second request on each
    for (auto& c : clients)
      ASSERT_TRUE(c.send(req));
    int answered = 0;
    for (auto& c : clients)
      answered += c.readResponse(30s).ends_with(kOk) ? 1 : 0;
    EXPECT_EQ(answered, n) << "round " << round;
  }
  clients.clear();
  EXPECT_TRUE(daemonAnswers());
}

TEST_F(ReliabilityTest, SlowClientsDoNotHoldUpOthers) {
  const int n = soak() ? 2000 : 1000;
  std::vector<SocketClient> slow;
  for (int i = 0; i < n; ++i) {
    auto c = SocketClient::connect(kSocket);
    ASSERT_TRUE(c);
    slow.push_back(std::move(*c));
  }
  const auto start = Clock::now();
  // Each dribbles a head that never ends, one byte a second; meanwhile
  // others are served.
  int served = 0, asked = 0;
  for (int second = 0; second < 9; ++second) {
    for (auto& c : slow)
      c.send("G");
    for (int k = 0; k < 10; ++k, ++asked)
      served += daemonAnswers() ? 1 : 0;
    std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
  }
  EXPECT_EQ(served, asked);
  int dropped = 0;
  for (auto& c : slow)
    dropped += c.readToEnd(6s).has_value() ? 1 : 0;
  const auto took = Clock::now() - start;
  EXPECT_EQ(dropped, n) << "each is dropped 10 s after its accept";
  EXPECT_GE(took, 9500ms);
  EXPECT_TRUE(daemonAnswers());
}

// The daemon's open descriptors.
std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end;
  return ec ? 0 : static_cast<std::size_t>(std::distance(it, end));
}

void writeExecutable(const std::string& path, const std::string& content) {
  std::ofstream(path) << content;
  ::chmod(path.c_str(), 0755);
}

TEST_F(ReliabilityTest, ConcurrentStartupsLeaveTheDaemonServing) {
  // Stand-ins for docker and uci; the real `ip` wires a veth pair into a
  // "container" (a process in a network namespace of its own).
  const std::string fakes = "/run/fakes";
  std::filesystem::create_directories(fakes);
  Process container = Process::start({"unshare", "--net", "sleep", "1000"});
  std::this_thread::sleep_for(100ms);
  writeExecutable(fakes + "/docker",
                  fmt::format("#!/bin/sh\n[ \"$1\" = inspect ] && echo {}\n", container.pid()));
  writeExecutable(fakes + "/uci", "#!/bin/sh\n[ \"$1\" = get ] && echo lan1 vm-ext\n");
  stopDaemon();
  const char* path = std::getenv("PATH");
  startDaemon({.env = {{"PATH", fakes + ":" + (path ? path : "/usr/bin:/bin")}}});
  const std::size_t descriptorsBefore = openDescriptors(daemon_->pid());

  const int n = 200;
  std::vector<SocketClient> startups;
  for (int i = 0; i < n; ++i) {
    auto c = SocketClient::connect(kSocket);
    ASSERT_TRUE(c) << "connection " << i;
    const std::string body = i % 2 ? R"({"hasVmInt":true})" : "{}";
    c->send(
        fmt::format("POST /api/korlan/webvirtcloud/startup/ HTTP/1.1\r\nHost: localhost\r\n"
                    "Content-Length: {}\r\n\r\n{}",
                    body.size(), body));
    startups.push_back(std::move(*c));
  }
  // The daemon's own API stays answered while the start-ups run...
  std::atomic<bool> done = false;
  int probes = 0, unanswered = 0;
  std::thread prober([&] {
    while (!done) {
      ++probes;
      unanswered += daemonAnswers() ? 0 : 1;
      std::this_thread::sleep_for(20ms);
    }
  });
  // ...and every start-up is answered, whether the wiring worked or not.
  int answered = 0, wired = 0;
  const auto deadline = Clock::now() + 120s;
  for (auto& c : startups) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const std::string reply = c.readResponse(std::max(left, 1ms));
    answered += reply.starts_with("HTTP/1.1 200 OK") ? 1 : 0;
    wired += reply.find(R"({"result":)") != std::string::npos ? 1 : 0;
  }
  done = true;
  prober.join();
  EXPECT_EQ(answered, n);
  // Those whose inner end is in place already go through to the end.
  EXPECT_GE(wired, n / 2);
  EXPECT_EQ(unanswered, 0) << "of " << probes << " probes of /api/test/";
  startups.clear();
  // Nothing stays open once the clients have gone.
  std::size_t descriptorsAfter = 0;
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    descriptorsAfter = openDescriptors(daemon_->pid());
    if (descriptorsAfter <= descriptorsBefore) break;
  }
  EXPECT_LE(descriptorsAfter, descriptorsBefore);
  ::system("ip link del vm-ext 2>/dev/null");
}

// FNV-1a over a byte stream.
struct Checksum {
  std::uint64_t h = 1469598103934665603ULL;
  void add(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
  }
};

TEST_F(ReliabilityTest, AGibibyteThroughAForwardedConnection) {
  const std::size_t total = std::getenv("DBG_TOTAL") ? std::stoull(std::getenv("DBG_TOTAL"))
                            : soak()                 ? (8ull << 30)
                            : kSanitized             ? (256ull << 20)
                                                     : (1ull << 30);
  // The child reads in random sizes with random pauses and answers with the
  // checksum of everything it read.
  TestChild child(kSocket, "bulk", [total](std::shared_ptr<fenx::Stream> s) -> asio::awaitable<void> {
    std::mt19937 rng(7);
    std::vector<char> buf(256 * 1024);
    Checksum sum;
    std::size_t got = 0;
    while (got < total) {
      if (rng() % 128 == 0) {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(rng() % 30));
        co_await pause.async_wait(asio::use_awaitable);
      }
      auto want = std::min<std::size_t>(total - got, 1 + rng() % buf.size());
      auto [ec, n] = co_await conn::readSome(*s, asio::buffer(buf.data(), want));
      sum.add(buf.data(), n);
      got += n;
      if (ec) break;
    }
    const std::string answer = fmt::format("{:016x}", sum.h);
    co_await conn::writeAll(*s, asio::buffer(answer));
    s->close();
  });
  ASSERT_TRUE(child.registered());
  auto c = SocketClient::connect(kSocket);
  ASSERT_TRUE(c);
  const std::string head = "POST /api/bulk/ HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(c->send(head));
  std::mt19937_64 rng(11);
  std::vector<char> block(1 << 20);
  Checksum sum;
  sum.add(head.data(), head.size());
  for (std::size_t sent = head.size(); sent < total;) {
    const std::size_t n = std::min(block.size(), total - sent);
    for (std::size_t i = 0; i < n; i += 8) {
      const auto v = rng();
      std::memcpy(block.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    ASSERT_TRUE(c->send(std::string_view(block.data(), n)));
    sum.add(block.data(), n);
    sent += n;
  }
  EXPECT_EQ(c->readExactly(16, 60s), fmt::format("{:016x}", sum.h)) << "every byte arrived, in order, once";
  EXPECT_TRUE(daemonAnswers());
}

// A registered child whose session sends whatever it likes.
SocketClient registerRaw(const std::string& name) {
  std::string head = fmt::format("GET /api/register/{}/?size=XXXX HTTP/1.1\r\nHost: localhost\r\n\r\n", name);
  head.replace(head.find("XXXX"), 4, fmt::format("{:04d}", head.size()));
  auto c = SocketClient::connect(kSocket);
  EXPECT_TRUE(c);
  c->send(head);
  EXPECT_EQ(c->readExactly(19).size(), 19u);
  return std::move(*c);
}

std::string frame(std::uint8_t ver, std::uint8_t cmd, std::uint16_t len, std::uint32_t sid,
                  const std::string& payload = {}) {
  std::string f = {static_cast<char>(ver),
                   static_cast<char>(cmd),
                   static_cast<char>(len & 0xff),
                   static_cast<char>(len >> 8),
                   static_cast<char>(sid & 0xff),
                   static_cast<char>((sid >> 8) & 0xff),
                   static_cast<char>((sid >> 16) & 0xff),
                   static_cast<char>(sid >> 24)};
  return f + payload;
}

TEST_F(ReliabilityTest, BadInputLeavesTheDaemonStanding) {
  std::mt19937 rng(3);
  // Garbage first bytes, and an endless head.
  for (int i = 0; i < 50; ++i) {
    auto c = SocketClient::connect(kSocket);
    std::string junk(1 + rng() % 4096, '\0');
    for (auto& b : junk)
      b = static_cast<char>(rng());
    c->send(junk);
    c->shutdownWrite();
    c->readToEnd(12s);
  }
  {
    auto big = SocketClient::connect(kSocket);
    std::thread writer([&] { big->send("GET / HTTP/1.1\r\nX: " + std::string(2 << 20, 'h')); });
    EXPECT_TRUE(big->readToEnd(12s).has_value());
    writer.join();
  }
  EXPECT_TRUE(daemonAnswers());

  // Children that speak nonsense: unknown commands, frames for streams that
  // do not exist, a claimed length that never comes, random bytes, a wrong
  // version. Each is dropped or ignored; the daemon goes on.
  const std::vector<std::string> streams = {
      frame(1, 9, 3, 1, "abc") + frame(1, 200, 0, 7),
      frame(1, 2, 5, 12345, "hello") + frame(1, 1, 0, 99) + frame(1, 5, 0, 3) + frame(1, 6, 0, 3),
      frame(1, 2, 65535, 3, "only a little of it"),
      frame(2, 0, 0, 1),
  };
  for (const auto& bytes : streams) {
    auto child = registerRaw("webvirtcloud");
    child.send(bytes);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(daemonAnswers());
  }
  for (int i = 0; i < 20; ++i) {
    auto child = registerRaw("noise");
    std::string junk(1 + rng() % 2048, '\0');
    for (auto& b : junk)
      b = static_cast<char>(rng());
    child.send(junk);
  }
  EXPECT_TRUE(daemonAnswers());

  // Connect and close, many times.
  const int cycles = soak() ? 100000 : 10000;
  for (int i = 0; i < cycles; ++i) {
    auto c = SocketClient::connect(kSocket);
    ASSERT_TRUE(c) << "cycle " << i;
  }
  EXPECT_TRUE(daemonAnswers());
  stopDaemon();  // and it still stops in order
}

// Clients that pipeline requests to the agent and never read its answers
// fill their forwarded streams in both directions; the multiplexer pauses
// them, and everybody else is still answered through the same session.
TEST_F(ReliabilityTest, ClientsThatStopReadingDoNotWedgeTheAgent) {
  startAgent();
  const int stalled = soak() ? 64 : 16;
  std::string pipeline;
  for (int i = 0; i < 2000; ++i)
    pipeline += "GET /api/webvirtcloud/test/ HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<int> fds;
  // Pushes as much of the pipeline as the socket takes right now.
  auto push = [&](int fd) {
    while (::send(fd, pipeline.data(), pipeline.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  };
  for (int i = 0; i < stalled; ++i) {
    auto c = SocketClient::connect(kSocket);
    ASSERT_TRUE(c);
    int fd = ::dup(c->fd());
    fds.push_back(fd);
    push(fd);
  }
  int answered = 0;
  const int asked = soak() ? 500 : 100;
  for (int i = 0; i < asked; ++i) {
    for (int fd : fds)
      push(fd);
    answered += httpGet(kSocket, "/api/webvirtcloud/test/").ends_with(kOk) ? 1 : 0;
  }
  EXPECT_EQ(answered, asked) << "the live client is answered throughout";
  for (int fd : fds)
    ::close(fd);
  EXPECT_TRUE(agentAnswers());
  EXPECT_NE(runningStatus().find("\"webvirtcloudOnline\":true"), std::string::npos) << "the same session";
}

// A child that registers and leaves, over and over under new names, leaves
// nothing behind; a name too long to be one is refused without a reply.
TEST_F(ReliabilityTest, DeadChildrenAreReclaimed) {
  auto rss = [this] {
    std::ifstream status(fmt::format("/proc/{}/status", daemon_->pid()));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
    }
    return 0L;
  };
  auto registerAndLeave = [](const std::string& name) { registerRaw(name); };
  for (int i = 0; i < 200; ++i)
    registerAndLeave(fmt::format("warm-{}", i));
  const long before = rss();
  const int n = soak() ? 20000 : 3000;
  for (int i = 0; i < n; ++i)
    registerAndLeave(fmt::format("child-{}-{}", i, std::string(200, 'n')));
  std::this_thread::sleep_for(500ms);  // the last ones are still being closed
  const long grown = rss() - before;
  // (A sanitizer's quarantine keeps freed memory on purpose: no figure there.)
  if (!kSanitized) {
    EXPECT_LT(grown, 8L << 20) << "grew by " << grown << " bytes for " << n << " dead children";
  }
  EXPECT_TRUE(daemonAnswers());

  std::string head = fmt::format("GET /api/register/{}/?size=XXXX HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                 std::string(256, 'x'));
  head.replace(head.find("XXXX"), 4, fmt::format("{:04d}", head.size()));
  auto c = SocketClient::connect(kSocket);
  ASSERT_TRUE(c);
  c->send(head);
  EXPECT_EQ(c->readToEnd(5s), std::optional<std::string>("")) << "closed without a reply";
}

// Children that never answer, or never read: clients that send a request and
// leave are released all the same, while a client that only ends its sending
// side still gets its answer.
TEST_F(ReliabilityTest, ClientsThatLeaveAreReleasedWhateverTheChildDoes) {
  // Reads the request, then neither answers nor reads on (so it never sees
  // the stream's end either).
  auto silent = [](std::shared_ptr<fenx::Stream> s) -> asio::awaitable<void> {
    std::vector<char> buf(4096);
    co_await conn::readSome(*s, asio::buffer(buf));
    co_await utils::sleepFor(std::chrono::hours(1));
    s->close();
  };
  auto deaf = [](std::shared_ptr<fenx::Stream> s) -> asio::awaitable<void> {
    co_await utils::sleepFor(std::chrono::hours(1));
    s->close();
  };
  const std::string request = "GET /api/late/ HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Answers once the client's end of stream has had time to arrive.
  auto late = [&request](std::shared_ptr<fenx::Stream> s) -> asio::awaitable<void> {
    std::string got(request.size(), '\0');
    co_await conn::readFull(*s, asio::buffer(got));
    asio::steady_timer pause(co_await asio::this_coro::executor, 500ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_await conn::writeAll(*s, asio::buffer(kChildAnswer));
    s->close();
  };
  TestChild silentChild(kSocket, "silent", silent);
  TestChild deafChild(kSocket, "deaf", deaf);
  TestChild lateChild(kSocket, "late", late);
  ASSERT_TRUE(silentChild.registered() && deafChild.registered() && lateChild.registered());
  {
    auto c = SocketClient::connect(kSocket);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(request));
    c->shutdownWrite();
    EXPECT_EQ(c->readToEnd(10s), std::optional<std::string>(kChildAnswer)) << "a half-close is answered";
  }

  const auto fdDir = fmt::format("/proc/{}/fd", daemon_->pid());
  auto descriptors = [&] {
    const auto entries = std::filesystem::directory_iterator(fdDir);
    return std::distance(std::filesystem::begin(entries), std::filesystem::end(entries));
  };
  std::this_thread::sleep_for(300ms);  // the daemon closes its side of the connections above
  const auto before = descriptors();

  const int n = soak() ? 500 : 100;
  const std::string body(4 << 20, 'b');
  // A request the silent child takes in whole; a body the deaf one does not take.
  const std::vector<std::pair<std::string, std::size_t>> cases = {{"silent", 0}, {"deaf", body.size()}};
  for (const auto& [name, bodySize] : cases) {
    std::vector<SocketClient> clients;
    for (int i = 0; i < n; ++i) {
      auto c = SocketClient::connect(kSocket);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->send(fmt::format(
          "POST /api/{}/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n", name, bodySize)));
      // As much of the body as goes in without waiting.
      if (bodySize > 0) ::send(c->fd(), body.data(), bodySize, MSG_DONTWAIT | MSG_NOSIGNAL);
      clients.push_back(std::move(*c));
    }
    auto held = descriptors();
    for (auto deadline = Clock::now() + 10s; held < before + n && Clock::now() < deadline;
         std::this_thread::sleep_for(50ms))
      held = descriptors();
    EXPECT_GE(held, before + n) << "the " << name << " child's clients are forwarded";
    clients.clear();
    auto left = descriptors();
    for (auto deadline = Clock::now() + 30s; left > before && Clock::now() < deadline;
         std::this_thread::sleep_for(100ms))
      left = descriptors();
    EXPECT_LE(left, before) << "the clients of the " << name << " child are released";
  }
  EXPECT_TRUE(daemonAnswers());
}

}  // namespace
}  // namespace korlan::testing
