/*
 * Covers both ends of the registration handshake and the daemon's forwarding of HTTP requests from
 * its Unix socket to registered children. Every test gets a daemon on kSocket from ForwardTest.
 * Tests of the agent's side either bind a listener of their own with listenAt, or bind kSocket
 * after stopping the real daemon, and then play the daemon by hand. Registration is an HTTP GET
 * whose size= query holds the length of the request itself. It is answered by a 4-byte length and
 * a JSON status, and session frames follow on the same connection.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "support/fenx_child.hpp"
#include "support/process.hpp"
#include "system/sandbox.hpp"

namespace korlan::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts a traced daemon on kSocket before each test and requires it to exit with 0 on SIGTERM
// afterwards; a test that restarts the daemon puts the new process into daemon_, so TearDown stops
// that one.
class ForwardTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    daemon_.emplace(Process::start({kKorlan, "korlandaemon"}, {.env = {{"STTRACE", "korlan"}}}));
    ASSERT_TRUE(waitForSocket(kSocket));
  }
  void TearDown() override {
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait(), 0);
    daemon_.reset();
    SandboxTest::TearDown();
  }
  std::optional<Process> daemon_;
};

// The placeholder and the zero-padded number have the same width, so the size measured before the
// replacement is the final one: for "webvirtcloud" the head is 89 bytes and the query reads
// size=0089.
std::string registrationRequest(std::string_view name) {
  // The size field counts the whole request.
  std::string head = fmt::format(
      "GET /api/register/{}/?size=XXXX HTTP/1.1\r\nHost: localhost\r\n"
      "User-Agent: test\r\n\r\n",
      name);
  head.replace(head.find("XXXX"), 4, fmt::format("{:04d}", head.size()));
  return head;
}

TEST_F(ForwardTest, DaemonSideOfTheHandshake) {
  auto c = SocketClient::connect(kSocket);
  ASSERT_TRUE(c);
  c->send(registrationRequest("webvirtcloud"));
  // 19 bytes of reply, then the session's first frame: a keep-alive probe.
  auto bytes = c->readExactly(19 + 8);
  ASSERT_EQ(bytes.size(), 27u);
  // The reply is a 4-byte length with its low byte first, 15 here, followed by exactly that many
  // bytes of JSON.
  EXPECT_EQ(bytes.substr(0, 19), std::string("\x0f\x00\x00\x00", 4) + R"({"status":"Ok"})");
  EXPECT_EQ(bytes.substr(19), std::string("\x01\x03\x00\x00\x01\x00\x00\x00", 8));
}

// A stand-in daemon's listening socket at `path`; -1 when it cannot listen.
int listenAt(const std::string& path) {
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 4) != 0) {
    ::close(lfd);
    return -1;
  }
  return lfd;
}

TEST_F(ForwardTest, AgentSideOfTheHandshake) {
  // A stand-in daemon on another socket takes the agent's request.
  const std::string path = "/run/fake.sock";
  const int lfd = listenAt(path);
  ASSERT_GE(lfd, 0);
  auto agent = Process::start({kKorlan, "webvirtcloud", "--sock", path});
  int fd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  auto c = SocketClient::adopt(fd);
  std::string head = c.readUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("GET /api/register/webvirtcloud/?size=")) << head;
  // The agent's size field must equal the length of the whole head it sent, the closing blank line
  // included.
  EXPECT_EQ(head.substr(head.find("size=") + 5, 4), fmt::format("{:04d}", head.size())) << head;
  // Counts CRLF pairs: exactly four means there is no header beyond Host and User-Agent.
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos; at += 2)
    ++lines;
  EXPECT_EQ(lines, 4u) << "request line, Host, User-Agent, empty line";
  EXPECT_NE(head.find("\r\nHost: localhost\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nUser-Agent: "), std::string::npos);
  // A reply other than "Ok" makes the agent give up the connection.
  c.send(std::string("\x0f\x00\x00\x00", 4) + R"({"status":"No"})");
  // An empty readToEnd shows that the agent closed the connection without sending anything more.
  EXPECT_EQ(c.readToEnd(), "");
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  // The agent runs without STTRACE here and must print nothing at all.
  EXPECT_EQ(agent.output(), "") << "the agent ends silently";
  ::close(lfd);
}

// The next connection to a stand-in daemon's listener and its first request
// head; nothing when none comes in time.
std::optional<std::pair<SocketClient, std::string>> nextRequest(int lfd, std::chrono::milliseconds timeout) {
  // poll returns 1 only when the listener has a pending connection within the timeout; on a
  // timeout or an error nothing is returned and no accept is made.
  pollfd p{lfd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  auto c = SocketClient::adopt(::accept(lfd, nullptr, nullptr));
  std::string head = c.readUntil("\r\n\r\n");
  return std::make_pair(std::move(c), std::move(head));
}

TEST_F(ForwardTest, TheAgentSurvivesNumbersBeyondADoubleFromItsDaemon) {
  const std::string path = "/run/fake.sock";
  const int lfd = listenAt(path);
  ASSERT_GE(lfd, 0);
  auto agent = Process::start({kKorlan, "webvirtcloud", "--sock", path}, {.env = {{"STTRACE", "vmwebvirt"}}});
  // 1e999 is valid JSON syntax but lies beyond the range of a double.
  const std::string overflow = R"({"status":1e999})";
  const std::string startupReply = R"({"result":{"httpPort":1e999}})";
  std::vector<SocketClient> sessions;  // registered: held open, never spoken to
  int registrations = 0, startups = 0;
  // The first registration reply fails that attempt only: the agent registers
  // again (8 s later). The start-up reply fails that attempt only: it asks
  // again 5 s later.
  while (startups < 2) {
    auto next = nextRequest(lfd, 20s);
    ASSERT_TRUE(next) << "registrations " << registrations << ", start-ups " << startups << "\n"
                      << agent.output();
    auto& [c, head] = *next;
    if (head.starts_with("GET /api/register/webvirtcloud/")) {
      const std::string reply = ++registrations == 1 ? overflow : R"({"status":"Ok"})";
      // The length prefix is built as one byte followed by three zero bytes, which is enough for
      // these replies of 16 and 15 bytes.
      c.send(std::string(1, static_cast<char>(reply.size())) + std::string(3, '\0') + reply);
      if (registrations == 1) {
        EXPECT_EQ(c.readToEnd(), "") << "the agent closes that attempt";
      }
      // Successful registrations stay open so the agent's session is up while it keeps retrying
      // its start-up request.
      if (registrations > 1) sessions.push_back(std::move(c));
    } else {
      ASSERT_TRUE(head.starts_with("POST /api/korlan/webvirtcloud/startup/ HTTP/1.1\r\n")) << head;
      ++startups;
      // All of the request is read first: a socket closed on unread bytes
      // resets the peer's reading.
      const auto length = head.find("Content-Length: ");
      ASSERT_NE(length, std::string::npos) << head;
      // 16 is the length of "Content-Length: "; stoul stops at the CR that ends the value.
      c.readExactly(std::stoul(head.substr(length + 16)));
      c.send(
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", startupReply.size(), startupReply));
    }
  }
  // The loop ends after two start-ups, and it only gets there if the agent came back after the
  // first, failed registration.
  EXPECT_GE(registrations, 2);
  EXPECT_NE(agent.output().find("notifyToDaemon err= invalid JSON: number overflow parsing '1e999'"),
            std::string::npos)
      << agent.output();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  ::close(lfd);
}

TEST_F(ForwardTest, RequestsReachTheChildByteForByte) {
  const std::string first =
      "POST /api/webvirtcloud/x?y=1 HTTP/1.1\r\nHost: localhost\r\nX-Odd:  spaced \r\n"
      "Content-Length: 4\r\n\r\nbody";
  const std::string second = "GET /api/other/ HTTP/1.1\r\nHost: localhost\r\n\r\n";
  TestChild child(kSocket, "webvirtcloud", first.size() + second.size());
  ASSERT_TRUE(child.registered());
  auto c = SocketClient::connect(kSocket);
  ASSERT_TRUE(c);
  c->send(first + second);  // the second request rides along, pipelined
  EXPECT_EQ(c->readExactly(kChildAnswer.size()), kChildAnswer);
  // After the client half-closes, the daemon must end the connection with nothing beyond the
  // child's answer.
  c->shutdownWrite();
  EXPECT_EQ(c->readToEnd(), "");
  // The child's first connection must carry both requests joined, with the doubled spaces of X-Odd
  // and the body intact: nothing is reparsed or rewritten on the way.
  EXPECT_EQ(child.received(0), first + second);
}

// Heads Beast alone would refuse: bare-LF line ends, and a header line longer
// than its 16-bit field offsets. Children get them untouched; the daemon's own
// server answers them.
TEST_F(ForwardTest, UnusualHeadsAreRoutedAndForwardedUntouched) {
  const std::string longLine = "X-Long: " + std::string(100 * 1024, 'v');
  struct Case {
    std::string request;
    bool toChild;
    std::string answerStart;  // of the daemon's own answer
    std::string answerEnd;
  };
  // /api/test/ is answered by the daemon itself, with a body ending in "test", and
  // /api/webvirtcloud/ goes to the registered child. The 100 KiB header line is longer than 65535
  // bytes, and the daemon's own server answers that head with 431.
  const std::vector<Case> cases = {
      {"GET /api/test/ HTTP/1.1\nHost: x\n\n", false, "HTTP/1.1 200 OK\r\n", "\r\n\r\ntest"},
      {"GET /api/test/ HTTP/1.1\r\nHost: x\n\r\n", false, "HTTP/1.1 200 OK\r\n", "\r\n\r\ntest"},
      {"POST /api/webvirtcloud/x HTTP/1.1\nHost: x\nContent-Length: 2\n\nhi", true, "", ""},
      {"GET /api/webvirtcloud/x HTTP/1.1\r\nHost: x\r\n" + longLine + "\r\n\r\n", true, "", ""},
      {"GET /api/test/ HTTP/1.1\r\nHost: x\r\n" + longLine + "\r\n\r\n", false,
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    // A child is registered only for the routed cases, and it is destroyed at the end of each
    // iteration before the next case registers.
    std::optional<TestChild> child;
    if (c.toChild) {
      child.emplace(kSocket, "webvirtcloud", c.request.size());
      ASSERT_TRUE(child->registered());
    }
    auto client = SocketClient::connect(kSocket);
    ASSERT_TRUE(client);
    client->send(c.request);
    client->shutdownWrite();
    // With a limit, readToEnd returns nothing when the connection is still open after 10 s.
    auto answer = client->readToEnd(10s);
    ASSERT_TRUE(answer) << "the connection is closed in the end";
    if (c.toChild) {
      EXPECT_EQ(*answer, kChildAnswer);
      EXPECT_EQ(child->received(0), c.request);
    } else {
      EXPECT_TRUE(answer->starts_with(c.answerStart)) << *answer;
      EXPECT_TRUE(answer->ends_with(c.answerEnd)) << *answer;
    }
  }
}

TEST_F(ForwardTest, HalfClosedClientStillGetsTheAnswer) {
  const std::string req = "GET /api/webvirtcloud/test/ HTTP/1.1\r\nHost: localhost\r\n\r\n";
  TestChild child(kSocket, "webvirtcloud", req.size());
  ASSERT_TRUE(child.registered());
  auto c = SocketClient::connect(kSocket);
  ASSERT_TRUE(c);
  c->send(req);
  // Half-closing right after the request must not cut the forwarded answer short.
  c->shutdownWrite();
  EXPECT_EQ(c->readToEnd(), kChildAnswer);
  EXPECT_EQ(child.received(0), req);
}

TEST_F(ForwardTest, NewRegistrationReplacesTheOld) {
  TestChild first(kSocket, "webvirtcloud", 1);
  ASSERT_TRUE(first.registered());
  TestChild second(kSocket, "webvirtcloud", 1);
  ASSERT_TRUE(second.registered());
  // The first child must see its session closed within 5 s, and the request afterwards reaches
  // only the second.
  EXPECT_TRUE(first.closedByDaemon(5s)) << "the old session is closed";
  auto c = SocketClient::connect(kSocket);
  c->send("GET /api/webvirtcloud/ HTTP/1.1\r\n\r\n");
  c->shutdownWrite();
  EXPECT_EQ(c->readToEnd(), kChildAnswer);
  EXPECT_EQ(second.received(0), "GET /api/webvirtcloud/ HTTP/1.1\r\n\r\n");
}

TEST_F(ForwardTest, AfterTheChildDiesItsPathsAreTheDaemonsAgain) {
  {
    TestChild child(kSocket, "webvirtcloud");
    ASSERT_TRUE(child.registered());
    child.kill();
    // Leaving the scope destroys the killed child; the 100 ms give the daemon time to see that the
    // session ended.
    std::this_thread::sleep_for(100ms);
  }
  auto resp = httpGet(kSocket, "/api/webvirtcloud/test/");
  // With no child registered, the daemon answers the path itself with 404.
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 404 Not Found")) << resp;
}

TEST_F(ForwardTest, AChildSpeakingAnotherVersionIsDropped) {
  auto c = SocketClient::connect(kSocket);
  ASSERT_TRUE(c);
  c->send(registrationRequest("webvirtcloud"));
  ASSERT_EQ(c->readExactly(19).size(), 19u);
  // An 8-byte frame that differs from the daemon's keep-alive probe only in its first byte.
  c->send(std::string("\x02\x03\x00\x00\x01\x00\x00\x00", 8));
  EXPECT_TRUE(c->readToEnd().has_value()) << "the daemon closes the connection";
  // The route check shows that the registration was dropped along with the connection.
  auto resp = httpGet(kSocket, "/api/webvirtcloud/test/");
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 404 Not Found")) << resp;
}

TEST_F(ForwardTest, TheAgentAnswersAndComesBackAfterADaemonRestart) {
  auto agent = Process::start({kKorlan, "webvirtcloud", "--sock", kSocket});
  auto answered = [] {
    for (auto deadline = Clock::now() + 15s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      // The body the registered agent answers with ends in "test wevirtcloud".
      if (httpGet(kSocket, "/api/webvirtcloud/test/").ends_with("\r\n\r\ntest wevirtcloud")) return true;
    }
    return false;
  };
  ASSERT_TRUE(answered());

  // While the daemon is away the agent dials at once, then every 8 s: watch
  // its attempts on a plain listener standing in for the daemon.
  daemon_->signal(SIGTERM);
  ASSERT_EQ(daemon_->wait(), 0);
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocket.c_str());
  // The bind succeeds only if the stopped daemon left no file at kSocket.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  // The agent's startup notification dials this socket too: count only
  // registrations.
  std::vector<Clock::time_point> attempts;
  while (attempts.size() < 2) {
    int fd = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    auto c = SocketClient::adopt(fd);
    // Only the first line is read, with a 2 s limit, which is enough to tell a registration from
    // the start-up notification.
    auto line = c.readUntil("\r\n", 2s);
    if (line.starts_with("GET /api/register/webvirtcloud/")) attempts.push_back(Clock::now());
  }  // closing it fails the attempt
  ::close(lfd);
  ::unlink(kSocket.c_str());
  auto gap = attempts[1] - attempts[0];
  // The measured gap must match the agent's 8 s redial, with some slack on either side.
  EXPECT_GE(gap, 7s);
  EXPECT_LE(gap, 12s);

  daemon_.emplace(Process::start({kKorlan, "korlandaemon"}));
  ASSERT_TRUE(waitForSocket(kSocket));
  // The agent must register with the new daemon without being restarted.
  EXPECT_TRUE(answered()) << "the agent registered again";
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_EQ(agent.output(), "");
}

}  // namespace
}  // namespace korlan::testing
