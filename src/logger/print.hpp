// Messages for the user of a command: plain lines on standard output, written
// directly (no time stamp, no tag) in one write each.
#pragma once

#include <string_view>

namespace korlan::logger {

void printLine(std::string_view text);

}  // namespace korlan::logger
