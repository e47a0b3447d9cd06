#include "utils/batch_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "utils/child_process.hpp"

namespace korlan::utils {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The error of a finished shell, in the words shells use.
Status outcome(const ChildExit& exit) {
  if (!exit.signaled) {
    if (exit.code == 0) return {};
    return fail(Error::message(fmt::format("exit status {}", exit.code)));
  }
  const char* description = ::sigdescr_np(exit.code);
  std::string name = description ? description : "unknown signal";
  for (auto& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fail(Error::message("signal: " + name));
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

  auto bash = findInPath("bash");
  if (bash.empty()) co_return fail(Error::message(R"(exec: "bash": executable file not found in $PATH)"));
  // Our ends of the pipes go to Asio; the shell's ends are closed here as
  // soon as it has its copies, so its exit ends our reads and writes.
  ChildStdio stdio;
  Pipe script, output;
  if (prepared->script) {
    auto p = makePipe();
    if (!p) co_return fail(p.error());
    script = std::move(*p);
    stdio.in = script.read.get();
  }
  if (out) {
    auto p = makePipe();
    if (!p) co_return fail(p.error());
    output = std::move(*p);
    stdio.out = output.write.get();
  }
  std::vector<std::string> argv = {bash.string()};
  argv.insert(argv.end(), prepared->args.begin(), prepared->args.end());
  auto spawned = ChildProcess::spawn(ex, bash.string(), argv, stdio);
  script.read.reset();
  output.write.reset();
  if (!spawned) {
    const auto& e = spawned.error();
    co_return fail(Error(e.code(), fmt::format("fork/exec {}: {}", bash.string(), e.text())));
  }
  auto shell = std::move(*spawned);

  // The script goes in from a task of its own; a shell that ends before
  // reading it all makes the write fail, which is nothing to report.
  std::shared_ptr<asio::writable_pipe> in;
  if (prepared->script) {
    auto text = std::make_shared<std::string>(std::move(*prepared->script));
    in = std::make_shared<asio::writable_pipe>(ex, script.write.release());
    asio::co_spawn(
        ex,
        [text, in]() -> asio::awaitable<void> {
          co_await asio::async_write(*in, asio::buffer(*text), kTuple);
          ErrorCode ignored;
          in->close(ignored);
        },
        asio::detached);
  }
  std::shared_ptr<asio::readable_pipe> reader;
  if (out) reader = std::make_shared<asio::readable_pipe>(ex, output.read.release());

  // The time limit kills the shell alone; processes it started are left be,
  // and output they still hold is not waited for.
  asio::steady_timer limit(ex);
  if (timeoutSeconds > 0) {
    limit.expires_after(std::chrono::seconds(timeoutSeconds));
    limit.async_wait([shell, reader](ErrorCode e) {
      if (e) return;
      shell->kill();
      ErrorCode ignored;
      if (reader) reader->close(ignored);
    });
  }
  if (reader) {
    char buf[4096];
    for (;;) {
      auto [rec, n] = co_await reader->async_read_some(asio::buffer(buf), kTuple);
      out->append(buf, n);
      if (rec) break;
    }
  }
  auto ended = co_await shell->wait();
  // Release: the time limit and the script's writer end with the run, however
  // it ended (a process the shell left behind may hold the script's pipe).
  limit.cancel();
  ErrorCode ignored;
  if (in) in->close(ignored);
  if (reader) reader->close(ignored);
  if (!ended) co_return fail(ended.error());
  co_return outcome(*ended);
}

BatchObserver observer = nullptr;

void observe(const Status& st, std::chrono::steady_clock::time_point began) {
  if (observer) observer(st.has_value(), began);
}

}  // namespace

void observeBatches(BatchObserver o) {
  observer = o;
}

asio::awaitable<BatchResult> BatchOutput(std::vector<std::string> cmds, int timeoutSeconds) {
  const auto began = std::chrono::steady_clock::now();
  BatchResult r;
  r.status = co_await runBatch(std::move(cmds), timeoutSeconds, &r.output);
  observe(r.status, began);
  co_return r;
}

asio::awaitable<Status> BatchRun(std::vector<std::string> cmds, int timeoutSeconds) {
  const auto began = std::chrono::steady_clock::now();
  auto st = co_await runBatch(std::move(cmds), timeoutSeconds, nullptr);
  observe(st, began);
  co_return st;
}

}  // namespace korlan::utils
