// The facility logger: one process-wide logger writes every diagnostic line to
// standard output; each part of the program logs through a named facility
// whose debug lines are switched on by STTRACE.
//
//   auto log = logger::Default().NewFacility("korlan", "service logging");
//   log->Warnln("serve main err=", err);   // "12:00:00 WARNING: serve main err= EOF"
//   log->Debugf("docker pid={}", pid);     // only while "korlan" debugs
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "logger/source_location.hpp"
#include "logger/writer.hpp"
#include "utils/error.hpp"

namespace korlan::logger {

enum class LogLevel : int { debug = 0, verbose = 1, info = 2, warning = 3 };
using MessageHandler = std::function<void(LogLevel, std::string_view)>;

// Header flags of a line.
inline constexpr int kFlagDate = 1;
inline constexpr int kFlagTime = 2;
inline constexpr int kFlagMicroseconds = 4;
inline constexpr int kFlagShortFile = 16;
inline constexpr int kFlagsDefault = kFlagTime;
inline constexpr int kFlagsDebugging = kFlagDate | kFlagTime | kFlagMicroseconds | kFlagShortFile;  // 23

namespace detail {

// The default text form of one argument of a print-line message.
template <typename T>
void appendText(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, std::optional<utils::Error>>) {
    out.append(v ? v->text() : std::string("<nil>"));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(' ');
      out.append(v[i]);
    }
    out.push_back(']');
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// The first argument of a print-line call; it carries the caller's location.
struct LineHead {
  template <typename T>
  LineHead(const T& v, SourceLocation l = SourceLocation::current()) : loc(l) {  // NOLINT
    appendText(text, v);
  }
  std::string text;
  SourceLocation loc;
};

// The format of a printf-style call; it carries the caller's location.
template <typename... Args>
struct FormatHead {
  template <typename S>
  consteval FormatHead(const S& s, SourceLocation l = SourceLocation::current())  // NOLINT
      : format(s), loc(l) {}
  fmt::format_string<Args...> format;
  SourceLocation loc;
};

}  // namespace detail

class Logger {
 public:
  virtual ~Logger() = default;

  virtual void AddHandler(LogLevel level, MessageHandler handler) = 0;
  virtual std::map<std::string, std::string> Facilities() = 0;
  virtual std::vector<std::string> FacilityDebugging() = 0;
  virtual std::shared_ptr<Logger> NewFacility(std::string name, std::string description) = 0;
  virtual void SetDebug(const std::string& name, bool on) = 0;
  virtual void SetFlags(int flags) = 0;
  virtual void SetPrefix(std::string prefix) = 0;
  virtual bool ShouldDebug(const std::string& name) = 0;

  template <typename... Rest>
  void Debugln(detail::LineHead head, const Rest&... rest) {
    if (debugAllowed()) println(LogLevel::debug, std::move(head), rest...);
  }
  template <typename... Rest>
  void Verboseln(detail::LineHead head, const Rest&... rest) {
    println(LogLevel::verbose, std::move(head), rest...);
  }
  template <typename... Rest>
  void Infoln(detail::LineHead head, const Rest&... rest) {
    println(LogLevel::info, std::move(head), rest...);
  }
  template <typename... Rest>
  void Warnln(detail::LineHead head, const Rest&... rest) {
    println(LogLevel::warning, std::move(head), rest...);
  }

  template <typename... Args>
  void Debugf(detail::FormatHead<std::type_identity_t<Args>...> f, Args&&... args) {
    if (debugAllowed()) output(LogLevel::debug, fmt::format(f.format, std::forward<Args>(args)...), f.loc);
  }
  template <typename... Args>
  void Verbosef(detail::FormatHead<std::type_identity_t<Args>...> f, Args&&... args) {
    output(LogLevel::verbose, fmt::format(f.format, std::forward<Args>(args)...), f.loc);
  }
  template <typename... Args>
  void Infof(detail::FormatHead<std::type_identity_t<Args>...> f, Args&&... args) {
    output(LogLevel::info, fmt::format(f.format, std::forward<Args>(args)...), f.loc);
  }
  template <typename... Args>
  void Warnf(detail::FormatHead<std::type_identity_t<Args>...> f, Args&&... args) {
    output(LogLevel::warning, fmt::format(f.format, std::forward<Args>(args)...), f.loc);
  }

 protected:
  // The debug gate: the root always passes, a facility only while it debugs.
  virtual bool debugAllowed() = 0;
  // Writes one formatted message and runs the handlers.
  virtual void output(LogLevel level, std::string text, const SourceLocation& loc) = 0;

 private:
  template <typename... Rest>
  void println(LogLevel level, detail::LineHead head, const Rest&... rest) {
    std::string text = std::move(head.text);
    ((text.push_back(' '), detail::appendText(text, rest)), ...);
    text.push_back('\n');
    output(level, std::move(text), head.loc);
  }
};

// Makes a root logger as the program does at start-up: writing to standard
// output through a control stripper, or to nowhere when LOGGER_DISCARD is set.
std::shared_ptr<Logger> newDefault();

// A root logger over a given sink (tests, and newDefault itself).
std::shared_ptr<Logger> newLogger(std::shared_ptr<Writer> output);

// The process's one default logger, made on first use.
Logger& Default();

// Whether an STTRACE value switches debugging on for a facility: when it
// contains the facility's name or equals "all".
bool traceSelects(std::string_view sttrace, std::string_view facility);

// Registers a facility on the default logger, with its debugging as STTRACE says.
std::shared_ptr<Logger> setUpFacility(const std::string& name);

}  // namespace korlan::logger
