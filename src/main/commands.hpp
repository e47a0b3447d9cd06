// The command line: application "Korlan" and its six commands.
#pragma once

#include <string>
#include <vector>

namespace korlan::main {

// Accepts the single-dash long form of flags ("-sock x", "-sock=x") that
// existing scripts use, by rewriting it to the double-dash form.
std::vector<std::string> normalizeArgs(std::vector<std::string> args);

// Parses the command line and runs the named command's action. Returns the
// process exit status: 0 on success or with no command, 1 when the action
// failed (it has printed its line), the parser's status for usage errors.
int runCommandLine(int argc, char** argv);

}  // namespace korlan::main
