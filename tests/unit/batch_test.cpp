#include <gtest/gtest.h>

#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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

// Under user-mode emulation (the aarch64 tests under qemu) signal
// dispositions, vfork and seccomp are the emulator's, not the kernel's.
bool underEmulation() {
  return std::getenv("KORLAN_EMULATED") != nullptr;
}

TEST(BatchTest, Outputs) {
  struct Case {
    std::vector<std::string> cmds;
    std::string output;
    std::string error;        // empty: success
    bool kernelOnly = false;  // what the emulator changes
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
      // (The directory the glob reads is closed again before each entry is tested.)
      {{R"(for f in /proc/$$/fd/*; do if [ -e "$f" ]; then printf '%s ' "${f##*/}"; fi; done)"},
       "0 1 2 ",
       ""},
      // Pipelines behave as in any shell: the daemon's own signal choices stay out.
      {{"trap -p"}, "", "", true},
      // A shell that quits before reading its whole script (more than a pipe
      // holds) fails our write; that must not take the process down.
      {manyLines("exit 4", 20000), "", "exit status 4"},
      {{}, "", "empty commands"},
  };
  for (const auto& c : cases) {
    if (c.kernelOnly && underEmulation()) continue;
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

TEST(BatchTest, ShellThatCannotStart) {
  // The emulator's vfork cannot hand the exec error back: the child exits 127.
  if (underEmulation()) GTEST_SKIP() << "exec errors under user-mode emulation are the emulator's";
  const std::string dir = ::testing::TempDir() + "batch-no-shell";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/bash") << "not a program\n";
  std::filesystem::permissions(dir + "/bash", std::filesystem::perms::owner_all);
  const std::string saved = std::getenv("PATH");
  struct Case {
    std::string path, error;
  };
  const std::vector<Case> cases = {
      {dir + "/missing", R"(exec: "bash": executable file not found in $PATH)"},
      {dir, "fork/exec " + dir + "/bash: Exec format error"},
  };
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    runLoop([&](asio::any_io_executor) -> asio::awaitable<void> {
      std::vector<std::string> one = {"true"}, two = {"true", "true"};
      auto r = co_await BatchOutput(one, 0);
      EXPECT_EQ(errText(r.status), c.error);
      auto run = co_await BatchRun(two, 10);
      EXPECT_EQ(errText(run), c.error);
    });
  }
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(dir);
}

// Kernels before 5.3 have no pidfd_open: children are then polled. Runs in a
// process of its own, where pidfd_open fails with ENOSYS; exits with 0 when
// a run and a killed run went as they should.
[[noreturn]] void runWithoutPidfds() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    std::_Exit(2);
  if (::syscall(SYS_pidfd_open, ::getpid(), 0) != -1 || errno != ENOSYS) std::_Exit(3);
  bool ok = false;
  runLoop([&](asio::any_io_executor) -> asio::awaitable<void> {
    std::vector<std::string> quick = {"echo polled"}, slow = {"echo started", "sleep 60"};
    auto done = co_await BatchOutput(quick, 0);
    auto killed = co_await BatchOutput(slow, 1);
    ok = done.output == "polled\n" && done.status && killed.output == "started\n" &&
         errText(killed.status) == "signal: killed";
  });
  std::_Exit(ok ? 0 : 1);
}

TEST(BatchTest, WithoutPidfdsChildrenArePolled) {
  if (underEmulation()) GTEST_SKIP() << "user-mode emulation has no seccomp";
  EXPECT_EXIT(runWithoutPidfds(), ::testing::ExitedWithCode(0), "");
}

std::size_t openDescriptors() {
  auto fds = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(fds, std::filesystem::directory_iterator()));
}

TEST(BatchTest, RunsLeaveNoDescriptorBehind) {
  const std::size_t before = openDescriptors();
  runLoop(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        // Every kind of run at once, 1000 in all: one line and several, output
        // kept and discarded, with and without a time limit.
        const std::vector<std::vector<std::string>> scripts = {{"echo one"}, {"X=1", "echo $X"}};
        int failures = 0, running = 0;
        for (const auto& lines : scripts) {
          for (bool keepOutput : {true, false}) {
            for (int limit : {0, 10}) {
              ++running;
              asio::co_spawn(
                  ex,
                  [&, lines, keepOutput, limit]() -> asio::awaitable<void> {
                    for (int i = 0; i < 125; ++i) {
                      Status st;
                      if (keepOutput) {
                        auto r = co_await BatchOutput(lines, limit);
                        st = r.status;
                      } else {
                        st = co_await BatchRun(lines, limit);
                      }
                      failures += st ? 0 : 1;
                    }
                    --running;
                  },
                  asio::detached);
            }
          }
        }
        while (running > 0)
          co_await sleepFor(10ms);
        EXPECT_EQ(failures, 0);
      },
      120s);
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace korlan::utils
