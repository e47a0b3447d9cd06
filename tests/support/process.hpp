// Helpers for tests that run the real binary: child processes with their
// output captured, and a plain blocking Unix-socket client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korlan::testing {

struct ProcessOptions {
  std::optional<unsigned long> maxOpenFiles;   // RLIMIT_NOFILE, soft and hard
  std::optional<unsigned long> softOpenFiles;  // its soft limit alone, under the hard one
  std::optional<mode_t> umask;
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
  // A listening socket handed over as a service manager's socket activation
  // does: at descriptor 3, with LISTEN_FDS=1 and LISTEN_PID the child's pid.
  std::optional<int> passListener;
};

class Process {
 public:
  // Starts `args` (args[0] is the program) with stdout and stderr into a file.
  static Process start(const std::vector<std::string>& args, const ProcessOptions& options = {});
  Process(Process&& o) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();  // kills the process if it still runs

  void signal(int sig) const;
  // The exit status, or nothing when it did not end in time (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string output() const;
  pid_t pid() const { return pid_; }

 private:
  Process(pid_t pid, std::string outputPath) : pid_(pid), outputPath_(std::move(outputPath)) {}
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string outputPath_;
};

// Runs a command to its end and gives its exit status and output.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult run(const std::vector<std::string>& args, const ProcessOptions& options = {});

class SocketClient {
 public:
  static std::optional<SocketClient> connect(const std::string& path);
  // Takes over a connected socket.
  static SocketClient adopt(int fd) { return SocketClient(fd); }
  SocketClient(SocketClient&& o) noexcept;
  SocketClient& operator=(SocketClient&& o) noexcept;
  ~SocketClient();

  bool send(std::string_view bytes);
  void shutdownWrite();
  int fd() const { return fd_; }
  // One HTTP response (head and Content-Length body); empty on timeout or close.
  std::string readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Exactly n bytes, or fewer when the peer closes or time runs out.
  std::string readExactly(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Up to and including `delimiter`; empty if it does not come.
  std::string readUntil(std::string_view delimiter,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Everything until the peer closes; nothing when it has not closed in time.
  std::optional<std::string> readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  explicit SocketClient(int fd) : fd_(fd) {}
  // Bytes until `until` returns true, the peer closes, or the deadline.
  bool readUntil(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// Waits until `path` accepts connections.
bool waitForSocket(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A GET on a fresh connection; the whole response, or empty.
std::string httpGet(const std::string& socketPath, const std::string& target);

}  // namespace korlan::testing
