#include <gtest/gtest.h>

#include "support/loop.hpp"
#include "utils/batch_command.hpp"

namespace korlan::utils {
namespace {

using namespace std::chrono_literals;
using testing::runLoop;
using testing::sleepFor;

std::vector<std::string> manyLines(std::string first, int more) {
  std::vector<std::string> lines{std::move(first)};
  lines.resize(more + 1, "echo never reached, never read by the shell");
  return lines;
}

TEST(BatchTest, Outputs) {
  struct Case {
    std::vector<std::string> cmds;
    std::string output;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {{"echo active"}, "active\n", ""},
      {{"echo out; echo err >&2"}, "out\n", ""},  // standard error is not returned
      // One line reaches bash as one argument: quotes and templates intact.
      {{"printf '%s|' docker inspect --format '{{ .State.Pid }}' webvirtcloud"},
       "docker|inspect|--format|{{ .State.Pid }}|webvirtcloud|",
       ""},
      {{"echo a", "false", "echo c"}, "a\nc\n", ""},  // without set -e every line runs
      {{"set -e", "echo a", "false", "echo c"}, "a\n", "exit status 1"},
      {{"X=42", "cd /tmp", "echo $X $PWD"}, "42 /tmp\n", ""},  // one shell reads them all
      {{"exit 3"}, "", "exit status 3"},
      // The shell holds nothing of ours: no sockets, no pipe ends but its own.
      // (No pipeline here: the shell would hold that pipe's ends while ls looks.)
      {{"ls /proc/$$/fd; true"}, "0\n1\n2\n", ""},
      // Pipelines behave as in any shell: the daemon's own signal choices stay out.
      {{"trap -p"}, "", ""},
      // A shell that quits before reading its whole script (more than a pipe
      // holds) fails our write; that must not take the process down.
      {manyLines("exit 4", 20000), "", "exit status 4"},
      {{}, "", "empty commands"},
  };
  for (const auto& c : cases) {
    runLoop([&](asio::any_io_executor) -> asio::awaitable<void> {
      auto r = co_await BatchOutput(c.cmds, 10);
      EXPECT_EQ(r.output, c.output) << (c.cmds.empty() ? "" : c.cmds.front());
      EXPECT_EQ(errText(r.status), c.error.empty() ? "<nil>" : c.error);
      auto run = co_await BatchRun(c.cmds, 10);
      EXPECT_EQ(errText(run), c.error.empty() ? "<nil>" : c.error);
    });
  }
}

TEST(BatchTest, TimeLimitKillsTheShellWhileTheLoopGoesOn) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The loop keeps working while a batch runs.
    int ticks = 0;
    bool done = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          while (!done) {
            co_await sleepFor(50ms);
            ++ticks;
          }
        },
        asio::detached);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> lines = {"echo started", "sleep 60", "echo never"};
    auto r = co_await BatchOutput(lines, 1);
    done = true;
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(errText(r.status), "signal: killed");
    EXPECT_EQ(r.output, "started\n");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_GE(ticks, 10) << "the event loop was not stalled";
    // No limit: the run goes to its end.
    std::vector<std::string> shortSleep = {"sleep 0.2"};
    auto slow = co_await BatchRun(shortSleep, 0);
    EXPECT_TRUE(slow.has_value());
  });
}

}  // namespace
}  // namespace korlan::utils
