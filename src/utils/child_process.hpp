// A child process that the event loop starts, waits for and kills without
// ever blocking on it. The child gets the three descriptors it is given (or
// /dev/null, opened in the child alone) and nothing else of ours, the default
// action for SIGPIPE and an empty signal mask, whatever this process has set.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.hpp"
#include "utils/unique_fd.hpp"

namespace korlan::utils {

namespace asio = boost::asio;

// Both ends of a new pipe, close-on-exec.
struct Pipe {
  UniqueFd read, write;
};
Result<Pipe> makePipe();

// How a child ended.
struct ChildExit {
  bool signaled = false;  // true: ended by signal `code`; false: exited with status `code`
  int code = 0;
};

// The child's standard input, output and error: a descriptor of ours (it gets
// a copy) or kNullDevice.
struct ChildStdio {
  static constexpr int kNullDevice = -1;
  int in = kNullDevice, out = kNullDevice, err = kNullDevice;
};

class ChildProcess {
 public:
  // Starts `program` (a path) with `args` as its whole argv, in our
  // environment and working directory. The error is errno's, from the start
  // or from the exec.
  static Result<std::shared_ptr<ChildProcess>> spawn(asio::any_io_executor ex, const std::string& program,
                                                     const std::vector<std::string>& args, ChildStdio stdio);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed; it is reaped if it is already gone.
  ~ChildProcess();

  // Completes when the child has ended, and reaps it. One waiter at a time.
  asio::awaitable<Result<ChildExit>> wait();
  // SIGKILL to the child alone; nothing once it has been reaped, as its pid
  // may belong to another process by then.
  void kill();

 private:
  ChildProcess(asio::any_io_executor ex, pid_t pid, UniqueFd pidfd);
  // Reaps the child if it has ended; never waits.
  Result<std::optional<ChildExit>> reapIfEnded();

  pid_t pid_;
  // Readable once the child ends. Without a pidfd (kernels before 5.3, or no
  // descriptor to spare) the child is polled on `poll_` instead.
  std::optional<asio::posix::stream_descriptor> pidfd_;
  asio::steady_timer poll_;
  bool reaped_ = false;
};

}  // namespace korlan::utils
