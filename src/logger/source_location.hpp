// The caller's file and line: std::source_location where the compiler can
// build it; clang 14 (the fuzzing build) cannot, and gets the same from the
// builtins it has.
#pragma once

#if defined(__clang__) && !__has_builtin(__builtin_source_location)
namespace korlan::logger {
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) : file_(file), line_(line) {}
  const char* file_;
  unsigned line_;
};
}  // namespace korlan::logger
#else
#include <source_location>
namespace korlan::logger {
using SourceLocation = std::source_location;
}  // namespace korlan::logger
#endif
