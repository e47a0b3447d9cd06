#include "utils/batch_command.hpp"

// Boost.Process 1.81 with std::filesystem forgets two includes of its own.
#define BOOST_PROCESS_USE_STD_FS 1
#include <boost/optional.hpp>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include <fmt/format.h>
#include <linux/close_range.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <algorithm>
#include <optional>
#include <vector>

#include "metrics/counters.hpp"

namespace korlan::utils {

namespace bp = boost::process::v2;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The error of a finished shell, in the words shells use.
Status outcome(int native) {
  if (WIFEXITED(native)) {
    if (WEXITSTATUS(native) == 0) return {};
    return fail(Error::message(fmt::format("exit status {}", WEXITSTATUS(native))));
  }
  if (WIFSIGNALED(native)) {
    std::string name = ::sigdescr_np(WTERMSIG(native)) ? ::sigdescr_np(WTERMSIG(native)) : "unknown signal";
    for (auto& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return fail(Error::message("signal: " + name));
  }
  return fail(Error::message(fmt::format("wait status {}", native)));
}

// The program the shell's name stands for, searched along PATH.
std::filesystem::path findInPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return {};
}

// Starts the shell clean. It gets no descriptor but its standard three (and
// the launcher's own error pipe, which closes on exec): Boost.Process 1.81's
// launcher means to do this but closes only the descriptors above the last one
// it keeps, so a shell could hold the daemon's sockets or the write end of its
// own script pipe (and then never see the script end). And it gets SIGPIPE
// back at its default, which an ignored disposition would otherwise pass on
// to every pipeline in its scripts.
struct CleanShell {
  ErrorCode on_exec_setup(bp::posix::default_launcher& launcher, const std::filesystem::path&,
                          const char* const*) {
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<int> keep = launcher.fd_whitelist;
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (int fd : keep) {
      if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
      if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
      from = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(from, ~0U, 0);
    return {};
  }
};

// A prepared run: the shell's command line and, for several lines, the
// script for its standard input. Releasing it (at the end of the run, however
// it ends) stops the time limit.
struct PreparedBatch {
  std::vector<std::string> args;
  std::optional<std::string> script;
};

Result<PreparedBatch> createBatchCommand(std::vector<std::string>& cmds) {
  if (cmds.empty()) return fail(Error::message("empty commands"));
  if (cmds.size() == 1) return PreparedBatch{{"-c", std::move(cmds.front())}, std::nullopt};
  std::string script;
  for (auto& line : cmds) {
    script += line;
    script += '\n';
  }
  return PreparedBatch{{}, std::move(script)};
}

// The shared run: output captured into `out` when it is given.
asio::awaitable<Status> runBatch(std::vector<std::string> cmds, int timeoutSeconds, std::string* out) {
  // A shell that ends before reading its whole script must fail our write to
  // the pipe, not end the process with SIGPIPE.
  [[maybe_unused]] static const bool brokenPipesIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  auto prepared = createBatchCommand(cmds);
  if (!prepared) co_return fail(prepared.error());
  auto ex = co_await asio::this_coro::executor;

  ErrorCode ec;
  asio::readable_pipe stdinChild(ex), stdoutOurs(ex);
  asio::writable_pipe stdinOurs(ex), stdoutChild(ex);
  if (prepared->script) {
    asio::connect_pipe(stdinChild, stdinOurs, ec);
    if (ec) co_return fail(ec);
  }
  if (out) {
    asio::connect_pipe(stdoutOurs, stdoutChild, ec);
    if (ec) co_return fail(ec);
  }
  auto bash = findInPath("bash");
  if (bash.empty()) co_return fail(Error::message(R"(exec: "bash": executable file not found in $PATH)"));

  bp::process_stdio stdio{nullptr, nullptr, nullptr};
  if (prepared->script) stdio.in = stdinChild;
  if (out) stdio.out = stdoutChild;
  bp::process proc = bp::default_process_launcher()(ex, ec, bash, prepared->args, stdio, CleanShell{});
  // The shell has its ends now; ours must not keep them open.
  stdinChild.close(ec);
  stdoutChild.close(ec);
  if (!proc.is_open())
    co_return fail(Error(ec, fmt::format("fork/exec {}: {}", bash.string(), describe(ec))));

  // The script goes in from a task of its own; a shell that ends before
  // reading it all makes the write fail, which is nothing to report.
  std::shared_ptr<asio::writable_pipe> in;
  if (prepared->script) {
    auto script = std::make_shared<std::string>(std::move(*prepared->script));
    in = std::make_shared<asio::writable_pipe>(std::move(stdinOurs));
    asio::co_spawn(
        ex,
        [script, in]() -> asio::awaitable<void> {
          co_await asio::async_write(*in, asio::buffer(*script), kTuple);
          ErrorCode ignored;
          in->close(ignored);
        },
        asio::detached);
  }

  // The time limit kills the shell alone; processes it started are left be.
  asio::steady_timer limit(ex);
  if (timeoutSeconds > 0) {
    limit.expires_after(std::chrono::seconds(timeoutSeconds));
    limit.async_wait([&](ErrorCode e) {
      if (e) return;
      ::kill(proc.id(), SIGKILL);
      ErrorCode ignored;
      stdoutOurs.close(ignored);  // output still held by its children is not waited for
    });
  }
  if (out) {
    char buf[4096];
    for (;;) {
      auto [rec, n] = co_await stdoutOurs.async_read_some(asio::buffer(buf), kTuple);
      out->append(buf, n);
      if (rec) break;
    }
  }
  auto [wec, code] = co_await proc.async_wait(kTuple);
  // Release: the time limit and the script's writer end with the run, however
  // it ended (a process the shell left behind may hold the script's pipe).
  limit.cancel();
  if (in) in->close(ec);
  co_await asio::post(ex, asio::use_awaitable);  // let the timer's handler go before its captures
  if (wec) co_return fail(wec);
  co_return outcome(proc.native_exit_code());
}

}  // namespace

asio::awaitable<BatchResult> BatchOutput(std::vector<std::string> cmds, int timeoutSeconds) {
  const auto began = metrics::Clock::now();
  BatchResult r;
  r.status = co_await runBatch(std::move(cmds), timeoutSeconds, &r.output);
  metrics::recordBatch(r.status, began);
  co_return r;
}

asio::awaitable<Status> BatchRun(std::vector<std::string> cmds, int timeoutSeconds) {
  const auto began = metrics::Clock::now();
  auto st = co_await runBatch(std::move(cmds), timeoutSeconds, nullptr);
  metrics::recordBatch(st, began);
  co_return st;
}

}  // namespace korlan::utils
