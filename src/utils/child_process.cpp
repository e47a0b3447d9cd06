#include "utils/child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
// Some glibc 2.36 builds (Debian's arm64 cross headers among them) declare
// these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

extern char** environ;

namespace korlan::utils {

namespace {

ErrorCode errnoCode(int err) {
  return {err, boost::system::system_category()};
}

// posix_spawn's file actions and attributes, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoCode(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<std::shared_ptr<ChildProcess>> ChildProcess::spawn(asio::any_io_executor ex,
                                                          const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          ChildStdio stdio) {
  // posix_spawn starts the child with vfork semantics: no copy of our memory,
  // and an exec failure comes back as its result.
  SpawnSetup setup;
  auto give = [&](int fd, int target, int nullFlags) {
    if (fd == ChildStdio::kNullDevice)
      return ::posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", nullFlags, 0);
    return ::posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
  };
  int err = give(stdio.in, STDIN_FILENO, O_RDONLY);
  if (err == 0) err = give(stdio.out, STDOUT_FILENO, O_WRONLY);
  if (err == 0) err = give(stdio.err, STDERR_FILENO, O_WRONLY);
  // Descriptors opened without O_CLOEXEC (by a library, say) stay ours too.
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  if (err == 0) err = ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (err == 0) err = ::posix_spawnattr_setsigmask(&setup.attr, &mask);
  if (err == 0) err = ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (err != 0) return fail(errnoCode(err));

  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  err = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (err != 0) return fail(errnoCode(err));
  // The pid cannot be taken by another process before we reap it, so the
  // pidfd surely refers to our child. A pidfd is always close-on-exec.
  UniqueFd pidfd(::pidfd_open(pid, 0));
  return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(ex), pid, std::move(pidfd)));
}

ChildProcess::ChildProcess(asio::any_io_executor ex, pid_t pid, UniqueFd pidfd) : pid_(pid), poll_(ex) {
  if (pidfd.get() >= 0) pidfd_.emplace(ex, pidfd.release());
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  kill();
  (void)reapIfEnded();  // a child the kill has not ended yet stays a zombie until we exit
}

void ChildProcess::kill() {
  if (reaped_) return;
  if (pidfd_)
    ::pidfd_send_signal(pidfd_->native_handle(), SIGKILL, nullptr, 0);
  else
    ::kill(pid_, SIGKILL);
}

Result<std::optional<ChildExit>> ChildProcess::reapIfEnded() {
  siginfo_t info{};
  int rc;
  do {
    rc = pidfd_ ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_->native_handle()), &info,
                           WEXITED | WNOHANG)
                : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(errnoCode(errno));
  if (info.si_pid == 0) return std::optional<ChildExit>();  // still running
  reaped_ = true;
  return std::optional<ChildExit>(ChildExit{info.si_code != CLD_EXITED, info.si_status});
}

asio::awaitable<Result<ChildExit>> ChildProcess::wait() {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto pollEvery = std::chrono::milliseconds(1);
  for (;;) {
    auto ended = reapIfEnded();
    if (!ended) co_return fail(ended.error());
    if (*ended) co_return **ended;
    if (pidfd_) {
      auto [ec] = co_await pidfd_->async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
      if (ec) co_return fail(ec);
    } else {
      poll_.expires_after(pollEvery);
      pollEvery = std::min(pollEvery * 2, std::chrono::milliseconds(100));
      auto [ec] = co_await poll_.async_wait(kTuple);
      if (ec) co_return fail(ec);
    }
  }
}

}  // namespace korlan::utils
