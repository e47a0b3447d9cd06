/*
 * Appends a line feed and hands the whole line to a new standard-output writer in one Write call.
 */
#include "logger/print.hpp"

#include <string>

#include "logger/writer.hpp"

namespace korlan::logger {

void printLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)StdoutWriter().Write(std::span<char>(line.data(), line.size()));
}

}  // namespace korlan::logger
