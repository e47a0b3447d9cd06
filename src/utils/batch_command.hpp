// Runs an ordered list of shell command lines in one bash, under a time limit
// in whole seconds (0: none). One line is run as `bash -c LINE`; two or more
// are fed to the shell as a script on its standard input, so a variable, a
// `cd` or a `set -e` holds for the lines after it. The runner never looks at
// what the commands print; its callers search the output for their markers.
//
// Every command line of this program is fixed text, at most with a number the
// program computed itself: nothing from outside ever reaches the shell.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace korlan::utils {

namespace asio = boost::asio;

struct BatchResult {
  std::string output;  // standard output; standard error is never returned
  Status status;       // "exit status N", "signal: killed", a start error, or "empty commands"
};

// Runs the lines and returns what they wrote to standard output.
asio::awaitable<BatchResult> BatchOutput(std::vector<std::string> cmds, int timeoutSeconds);
// Runs the lines with standard output and error discarded.
asio::awaitable<Status> BatchRun(std::vector<std::string> cmds, int timeoutSeconds);

// Told of every finished run, whether it succeeded and when it began: how the
// layers above count runs without the runner knowing them.
using BatchObserver = void (*)(bool ok, std::chrono::steady_clock::time_point began);
void observeBatches(BatchObserver observer);

}  // namespace korlan::utils
