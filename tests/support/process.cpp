/*
 * Starts child processes with their stdout and stderr captured in a temporary file, and talks to
 * Unix sockets over a blocking client that buffers what it reads. A Process owns its pid and its
 * capture file: wait reaps the child and records that, and the destructor kills and reaps any
 * child not yet reaped and deletes the file. SocketClient keeps unread bytes in pending_, and each
 * public read parses from that buffer, calling the private readUntil for one more chunk until it
 * finds what it wants, the peer closes or the deadline passes.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace korlan::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Process Process::start(const std::vector<std::string>& args, const ProcessOptions& options) {
  // mkstemp replaces the six X's with a unique suffix, so tmpl then holds the real path that
  // output() reads later.
  char tmpl[] = "/tmp/korlan-test-out-XXXXXX";
  int out = mkstemp(tmpl);
  if (out < 0) throw std::runtime_error("mkstemp failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Both streams go to the same file, so output() returns them interleaved in the order they
    // were written.
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    close(out);
    if (options.maxOpenFiles) {
      // Sets the soft and hard limits to the same value, so the child cannot raise its own limit
      // again.
      rlimit rl{*options.maxOpenFiles, *options.maxOpenFiles};
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (options.softOpenFiles) {
      // Reads the current limits first so that the hard limit stays as it is and only the soft one
      // changes.
      rlimit rl{};
      getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = *options.softOpenFiles;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (options.umask) ::umask(*options.umask);
    for (const auto& [k, v] : options.env)
      setenv(k.c_str(), v.c_str(), 1);
    if (options.passListener) {
      // The listener must sit at descriptor 3; if it is already there, dup2 is skipped.
      if (*options.passListener != 3) dup2(*options.passListener, 3);
      // Clears FD_CLOEXEC so descriptor 3 survives the exec below.
      fcntl(3, F_SETFD, 0);
      setenv("LISTEN_FDS", "1", 1);
      // After exec the pid stays the same, so getpid() here is the pid the program itself will
      // see.
      setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    }
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Runs only if execvp failed, so wait() then reports 127.
    _exit(127);
  }
  // The parent drops its copy; the child keeps writing through its own descriptors.
  close(out);
  return Process(pid, tmpl);
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), reaped_(o.reaped_), outputPath_(std::move(o.outputPath_)) {}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!outputPath_.empty()) unlink(outputPath_.c_str());
}

void Process::signal(int sig) const {
  ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG makes waitpid return 0 at once while the child still runs, so the loop can check the
    // deadline.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A signal death is mapped the way shells report it, e.g. SIGTERM (15) gives 143 and SIGKILL
      // (9) gives 137.
      return 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
}

std::string Process::output() const {
  std::ifstream in(outputPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RunResult run(const std::vector<std::string>& args, const ProcessOptions& options) {
  auto p = Process::start(args, options);
  // A child that times out has already been killed by wait, and its status is reported as -1.
  auto status = p.wait(30s);
  return {status.value_or(-1), p.output()};
}

std::optional<SocketClient> SocketClient::connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and at most sizeof sun_path - 1 bytes are copied, so the path always stays
  // terminated, even when it is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return SocketClient(fd);
}

SocketClient::SocketClient(SocketClient&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)), eof_(o.eof_) {}

SocketClient& SocketClient::operator=(SocketClient&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    pending_ = std::move(o.pending_);
    eof_ = o.eof_;
  }
  return *this;
}

SocketClient::~SocketClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool SocketClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE, and the loop
    // resends whatever a partial send left over.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void SocketClient::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

bool SocketClient::readUntil(Clock::time_point deadline) {
  // eof_ sticks once recv has returned 0 or failed, so later calls return at once without polling
  // again.
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p{fd_, POLLIN, 0};
  // Returns false when the deadline has already passed, or when poll times out or fails; nothing
  // is read then.
  if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string SocketClient::readResponse(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      std::string head = pending_.substr(0, end);
      for (auto& c : head)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto cl = head.find("content-length:"); cl != std::string::npos) {
        // 15 is the length of "content-length:"; strtoul skips the blank after it, so
        // "Content-Length: 4" gives 4 and the response ends at end + 4 + 4.
        length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
      }
      // Without a Content-Length, length stays 0 and the response is the head alone; bytes after
      // it stay in pending_ for the next read.
      if (pending_.size() >= end + 4 + length) {
        std::string response = pending_.substr(0, end + 4 + length);
        pending_.erase(0, end + 4 + length);
        return response;
      }
    }
    if (!readUntil(deadline)) return {};
  }
}

std::string SocketClient::readExactly(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (pending_.size() < n && readUntil(deadline)) {
  }
  // If the peer closed or time ran out, this takes whatever fewer bytes are buffered.
  std::string out = pending_.substr(0, n);
  pending_.erase(0, out.size());
  return out;
}

std::string SocketClient::readUntil(std::string_view delimiter, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto at = pending_.find(delimiter); at != std::string::npos) {
      std::string out = pending_.substr(0, at + delimiter.size());
      pending_.erase(0, out.size());
      return out;
    }
    if (!readUntil(deadline)) return {};
  }
}

std::optional<std::string> SocketClient::readToEnd(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (readUntil(deadline)) {
  }
  // A deadline reached before the peer closed leaves pending_ untouched for later reads.
  if (!eof_) return std::nullopt;
  return std::exchange(pending_, {});
}

bool waitForSocket(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // The temporary client is destroyed at once, which closes the probing connection.
    if (SocketClient::connect(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string httpGet(const std::string& socketPath, const std::string& target) {
  auto c = SocketClient::connect(socketPath);
  if (!c) return {};
  c->send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  return c->readResponse();
}

}  // namespace korlan::testing
