/*
 * Runs the daemon binary as a child process and checks its lifecycle and connection handling from
 * outside: that it creates its directory and socket, what status it exits with, how it handles a
 * stale socket file, the socket's mode, and how it treats oversized heads, slow heads and
 * malformed registrations. Each test starts the daemon with startDaemon, which waits until the
 * socket accepts connections, and ends with stopDaemon, which checks for an orderly exit after
 * SIGTERM. Requests go through SocketClient, so a test can hold a connection open, dribble bytes,
 * or wait for the daemon to close it.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/process.hpp"
#include "system/sandbox.hpp"

namespace korlan::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DaemonTest : public SandboxTest {
 protected:
  Process startDaemon(const ProcessOptions& options = {}) {
    auto p = Process::start({kKorlan, "korlandaemon"}, options);
    // The daemon's output is printed when the socket never comes up, so a failed start shows its
    // reason.
    EXPECT_TRUE(waitForSocket(kSocket)) << p.output();
    return p;
  }

  // SIGTERM, then the orderly stop: "user kill", status 0, no socket file.
  void stopDaemon(Process& p) {
    p.signal(SIGTERM);
    auto status = p.wait();
    EXPECT_EQ(status, 0) << p.output();
    EXPECT_NE(p.output().find("user kill\n"), std::string::npos) << p.output();
    // access must fail once the daemon has stopped, which shows it deleted its socket file on the
    // way out.
    EXPECT_NE(::access(kSocket.c_str(), F_OK), 0) << "the socket file is removed";
  }
};

constexpr std::string_view kNotFound = "404 page not found\n";

TEST_F(DaemonTest, StartsServesStopsAndStartsAgain) {
  ASSERT_NE(::access("/var/run/korlan", F_OK), 0);
  auto d = startDaemon();
  struct stat st {};
  ASSERT_EQ(::stat("/var/run/korlan", &st), 0) << "the directory is created";
  auto resp = httpGet(kSocket, "/api/nothing/here");
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 404 Not Found\r\n")) << resp;
  EXPECT_TRUE(resp.ends_with(kNotFound)) << resp;
  stopDaemon(d);

  auto again = startDaemon();
  EXPECT_FALSE(httpGet(kSocket, "/").empty());
  stopDaemon(again);
}

TEST_F(DaemonTest, ExitStatusShowsFailure) {
  // With no command, the binary prints nothing and exits with status 0.
  auto none = run({kKorlan});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.output, "");

  // A second daemon cannot take the socket of a live one: it says so, fails,
  // and leaves the live daemon serving.
  auto d = startDaemon();
  auto second = run({kKorlan, "korlandaemon"});
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(
      second.output.starts_with("run daemon failed, err= listen unix /var/run/korlan/daemon.sock: bind: "))
      << second.output;
  // The bind error must report that the address is in use, on top of the prefix checked above.
  EXPECT_NE(second.output.find("in use"), std::string::npos) << second.output;
  EXPECT_FALSE(httpGet(kSocket, "/").empty()) << "the live daemon still answers";
  stopDaemon(d);

  EXPECT_NE(run({kKorlan, "noSuchCommand"}).status, 0);
}

TEST_F(DaemonTest, StaleSocketFileIsReplaced) {
  ASSERT_EQ(::mkdir("/var/run/korlan", 0755), 0);
  // What a crashed daemon leaves: a socket file nobody accepts on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocket.c_str());
  // Binding creates the socket file; closing without ever listening leaves a file that refuses
  // connections.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_EQ(::access(kSocket.c_str(), F_OK), 0);

  auto d = startDaemon();
  EXPECT_FALSE(httpGet(kSocket, "/").empty());
  stopDaemon(d);
}

TEST_F(DaemonTest, SocketIsForRootAndItsGroupWhateverTheUmask) {
  // With umask 0, a socket mode of 0660 must come from the daemon itself rather than from the
  // inherited umask.
  auto d = startDaemon({.umask = 0});
  struct stat st {};
  ASSERT_EQ(::stat(kSocket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  stopDaemon(d);
}

TEST_F(DaemonTest, OversizedHeadClosesOnlyThatConnection) {
  auto d = startDaemon();
  auto big = SocketClient::connect(kSocket);
  ASSERT_TRUE(big);
  // The 2 MiB head (2 << 20 bytes) is sent from its own thread, because send blocks once the
  // daemon stops reading, while this thread waits for the close.
  std::thread writer([&] { big->send("GET / HTTP/1.1\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n"); });
  auto rest = big->readToEnd(10s);
  writer.join();
  // An empty string, not nullopt, means the daemon closed the connection within 10 s without
  // sending anything.
  EXPECT_EQ(rest, "") << "closed without an answer";
  EXPECT_TRUE(httpGet(kSocket, "/x").ends_with(kNotFound));
  stopDaemon(d);
}

TEST_F(DaemonTest, HeadDeadlineCountsFromTheAccept) {
  auto d = startDaemon();
  auto silent = SocketClient::connect(kSocket);
  auto slow = SocketClient::connect(kSocket);
  ASSERT_TRUE(silent && slow);
  auto start = Clock::now();
  // A head dribbled over a few seconds is still in time.
  std::string head = "GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // The head is 39 bytes, so at 60 ms a byte it arrives over about 2.3 s, which is well inside the
  // deadline.
  for (char ch : head) {
    slow->send(std::string_view(&ch, 1));
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_TRUE(slow->readResponse().ends_with(kNotFound));

  auto rest = silent->readToEnd(20s);
  auto waited = Clock::now() - start;
  EXPECT_EQ(rest, "");
  // The silent connection is closed about 10 s after it was accepted, since start was taken just
  // after both connects; the bounds allow for scheduling delay.
  EXPECT_GE(waited, 9500ms);
  EXPECT_LE(waited, 15s);
  stopDaemon(d);
}

TEST_F(DaemonTest, OnlyTheFirstRequestIsRouted) {
  auto d = startDaemon();
  auto c = SocketClient::connect(kSocket);
  ASSERT_TRUE(c);
  c->send("GET /first HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(c->readResponse().ends_with(kNotFound));
  // Routed afresh this would be a registration that waits for 100000 bytes.
  c->send("GET /api/register/x/?size=100000 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The second request gets the same 404 as the first instead of being handled as a registration.
  EXPECT_TRUE(c->readResponse().ends_with(kNotFound));
  stopDaemon(d);
}

TEST_F(DaemonTest, MalformedRegistrationsAreClosedAndLogged) {
  auto d = startDaemon({.env = {{"STTRACE", "korlan"}}});
  struct Case {
    std::string target;
    std::string logged;  // the front door's debug line
  };
  const Case cases[] = {
      {"/api/register/x/", "serve main, err= <nil>"},  // no size
      {"/api/register/x/?size=abc", "serve main, err= parsing \"abc\": invalid syntax"},
      {"/api/register?size=0", "serve main, err= <nil>"},  // no name piece
  };
  for (const auto& c : cases) {
    auto client = SocketClient::connect(kSocket);
    ASSERT_TRUE(client);
    client->send("GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // readToEnd uses its default 5 s here; an empty string means the daemon closed the connection
    // and wrote nothing.
    EXPECT_EQ(client->readToEnd(), "") << c.target << ": closed without a reply";
    // Gives the daemon time to write its debug line before the output is searched.
    std::this_thread::sleep_for(50ms);
    EXPECT_NE(d.output().find(c.logged), std::string::npos) << c.target << "\n" << d.output();
  }
  // A size beyond what arrives: the daemon waits for the rest without a
  // deadline, and closes when the client does.
  auto waiting = SocketClient::connect(kSocket);
  ASSERT_TRUE(waiting);
  waiting->send("GET /api/register/x/?size=100000 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Waiting 11 s, past the roughly 10 s head deadline, must end with the connection still open.
  EXPECT_EQ(waiting->readToEnd(11s), std::nullopt) << "still open after the head deadline";
  waiting->shutdownWrite();
  // After the client half-closes, the daemon sees EOF while waiting for the body and closes its
  // end without replying.
  EXPECT_EQ(waiting->readToEnd(), "");
  stopDaemon(d);
  // The daemon logs that EOF in its debug line; d.output() still reads the capture file after the
  // stop.
  EXPECT_NE(d.output().find("serve main, err= EOF"), std::string::npos) << d.output();
}

}  // namespace
}  // namespace korlan::testing
