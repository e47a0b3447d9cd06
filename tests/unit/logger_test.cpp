/*
 * Tests the logger: line headers, the per-facility debug gate, line endings, level handlers,
 * control-byte stripping, the switching writer, trace selection and the LOGGER_DISCARD variable.
 * Most tests build a Fixture, which is a root logger writing to a Capture plus two facilities made
 * from it. Each captured write is then matched against a regex or an exact string. Capture keeps
 * one string per Write call, so every expectation assumes that a log line arrives as a single
 * write. The last test redirects the process's standard output through a pipe to see what the
 * default logger prints.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "logger/logger.hpp"

namespace korlan::logger {
namespace {

class Capture final : public Writer {
 public:
  // Keeps each write as its own entry and reports every byte as written.
  utils::Result<std::size_t> Write(std::span<char> bytes) override {
    lines.emplace_back(bytes.data(), bytes.size());
    return bytes.size();
  }
  std::vector<std::string> lines;
};

struct Fixture {
  std::shared_ptr<Capture> out = std::make_shared<Capture>();
  std::shared_ptr<Logger> root = newLogger(out);
  // Both facilities come from the same root, so the debugging of one changes the header of lines
  // from all of them, as the second test shows.
  std::shared_ptr<Logger> korlan = root->NewFacility("korlan", "service logging");
  std::shared_ptr<Logger> vmwebvirt = root->NewFacility("vmwebvirt", "service logging");
};

// The short header is the time of day, then the level, then the text, ending in a single newline;
// the eof error's text prints as EOF.
const std::regex kShort(R"(^\d\d:\d\d:\d\d WARNING: serve main err= EOF\n$)");

TEST(LoggerTest, DefaultLayoutAndDebugGate) {
  Fixture f;
  f.korlan->Warnln("serve main err=", utils::Error(boost::asio::error::eof));
  // A facility that is not debugging drops its debug lines, in both the ln and f forms.
  f.korlan->Debugln("not shown");
  f.korlan->Debugf("not shown {}", 1);
  ASSERT_EQ(f.out->lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(f.out->lines[0], kShort)) << f.out->lines[0];
}

TEST(LoggerTest, DebuggingAnyFacilityGivesEveryLineTheLongHeader) {
  Fixture f;
  f.vmwebvirt->SetDebug("vmwebvirt", true);
  // The expected file:line is that of the Warnln call on the next line, so the two lines must stay
  // adjacent.
  int line = __LINE__ + 1;
  // An empty optional error prints as <nil>.
  f.korlan->Warnln("serve main err=", std::optional<utils::Error>());
  f.korlan->Debugln("korlan is not debugging");
  f.vmwebvirt->Debugln("chmod kvm");
  ASSERT_EQ(f.out->lines.size(), 2u);
  // The long header carries the date, the time to microseconds, and the source file's name and
  // line.
  std::regex longHeader(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} logger_test\.cpp:)" + std::to_string(line) +
                        R"(: WARNING: serve main err= <nil>\n$)");
  EXPECT_TRUE(std::regex_match(f.out->lines[0], longHeader)) << f.out->lines[0];
  EXPECT_TRUE(
      std::regex_search(f.out->lines[1], std::regex(R"(\.\d{6} logger_test\.cpp:\d+: DEBUG: chmod kvm\n$)")))
      << f.out->lines[1];
}

TEST(LoggerTest, FlagsFollowTheSetOfDebuggingFacilities) {
  Fixture f;
  // Logs one info line from root and reports whether it got the short header.
  auto shortLine = [&] {
    f.root->Infoln("x");
    return std::regex_match(f.out->lines.back(), std::regex(R"(^\d\d:\d\d:\d\d INFO: x\n$)"));
  };
  f.root->SetDebug("korlan", false);  // not debugging: nothing changes
  EXPECT_TRUE(shortLine());
  f.root->SetDebug("korlan", true);
  f.root->SetDebug("vmwebvirt", true);
  // korlan is switched off while vmwebvirt still debugs, so the long header must stay.
  f.root->SetDebug("korlan", false);
  EXPECT_FALSE(shortLine()) << "one facility still debugs";
  EXPECT_EQ(f.root->FacilityDebugging(), std::vector<std::string>{"vmwebvirt"});
  f.root->SetDebug("vmwebvirt", false);
  EXPECT_TRUE(shortLine()) << "the last one off restores the short header";
  // Switching debug off removes no facility; both are still listed.
  EXPECT_EQ(f.root->Facilities().size(), 2u);
}

TEST(LoggerTest, LineEnds) {
  Fixture f;
  // With flags 0 there is no header at all, only the level and the text.
  f.root->SetFlags(0);
  // The ln form joins its arguments with spaces and prints a bool as true.
  f.root->Warnln("a", 1, true);
  f.root->Warnf("b{}", 2);
  // The f form adds a newline only when the text lacks one, so "c\n" still ends in a single
  // newline.
  f.root->Warnf("c\n");
  f.root->Verboseln("d\n");  // the print-line text ends "d\n\n"
  // The root prints its debug lines without any SetDebug call.
  f.root->Debugln("root debug has no gate");
  EXPECT_EQ(f.out->lines, (std::vector<std::string>{"WARNING: a 1 true\n", "WARNING: b2\n", "WARNING: c\n",
                                                    "VERBOSE: d\n\n", "DEBUG: root debug has no gate\n"}));
}

TEST(LoggerTest, HandlersGetTheirLevelAndAboveTrimmed) {
  Fixture f;
  std::vector<std::pair<LogLevel, std::string>> got;
  // A handler at verbose gets verbose and higher levels, but not debug, with surrounding spaces
  // and the trailing newline trimmed.
  f.root->AddHandler(LogLevel::verbose, [&](LogLevel l, std::string_view t) { got.emplace_back(l, t); });
  f.korlan->SetDebug("korlan", true);
  f.korlan->Debugln("dbg");
  f.korlan->Verboseln("  verb ");
  f.korlan->Infof("inf\n");
  f.korlan->Warnln("warn");
  EXPECT_EQ(got, (std::vector<std::pair<LogLevel, std::string>>{
                     {LogLevel::verbose, "verb"}, {LogLevel::info, "inf"}, {LogLevel::warning, "warn"}}));
}

TEST(LoggerTest, ControlBytesBecomeSpaces) {
  Capture sink;
  controlStripper strip(sink);
  std::string text =
      "a\tb\x1b"
      "c\r\n\x7f\x80";
  auto n = strip.Write(std::span<char>(text.data(), text.size()));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, text.size());
  // Tab and ESC become spaces, while CR, LF, DEL and the byte 0x80 pass through unchanged; the
  // count returned is the full input length.
  EXPECT_EQ(sink.lines.at(0), "a b c\r\n\x7f\x80");
}

TEST(LoggerTest, SwitchWriterSwitchesOnce) {
  Capture zero, one;
  SwitchWriter sw(zero);
  std::string s = "x";
  // The first switch succeeds; a second one to another writer is refused while one is in place;
  // switching to nullptr sends writes back to zero.
  EXPECT_TRUE(sw.Switch(&one));
  EXPECT_FALSE(sw.Switch(&zero)) << "slot 1 is in use";
  (void)sw.Write(std::span<char>(s.data(), 1));
  EXPECT_TRUE(sw.Switch(nullptr));
  (void)sw.Write(std::span<char>(s.data(), 1));
  EXPECT_EQ(one.lines.size(), 1u);
  EXPECT_EQ(zero.lines.size(), 1u);
}

TEST(LoggerTest, TraceSelection) {
  struct Case {
    std::string_view sttrace, facility;
    bool on;
  };
  // Empty selects nothing and "all" selects every facility; otherwise a facility is on when its
  // name appears inside the text, case-sensitively, so "xkorlanx" selects korlan but "ALL" and
  // "Korlan" select nothing.
  const Case cases[] = {
      {"", "korlan", false},        {"all", "korlan", true},        {"all", "vmwebvirt", true},
      {"korlan", "korlan", true},   {"korlan", "vmwebvirt", false}, {"korlan,vmwebvirt", "vmwebvirt", true},
      {"xkorlanx", "korlan", true}, {"ALL", "korlan", false},       {"Korlan", "korlan", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(traceSelects(c.sttrace, c.facility), c.on) << c.sttrace << " " << c.facility;
}

// Runs `body` with standard output redirected, and returns what it wrote.
std::string captureStdout(const std::function<void()>& body) {
  // Flushed first, so that output buffered earlier does not end up in the pipe.
  fflush(stdout);
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  int saved = dup(STDOUT_FILENO);
  dup2(pipefd[1], STDOUT_FILENO);
  close(pipefd[1]);
  // Nothing reads the pipe while body runs, so its output must fit in the pipe's buffer.
  body();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buf[256];
  // Non-blocking, so the loop ends as soon as the pipe has been emptied.
  fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
    out.append(buf, n);
  close(pipefd[0]);
  return out;
}

TEST(LoggerTest, LoggerDiscardSilencesOutputButNotHandlers) {
  int handled = 0;
  // Set before newDefault runs inside body, so the new logger sees it.
  setenv("LOGGER_DISCARD", "1", 1);
  std::string out = captureStdout([&] {
    auto l = newDefault();
    l->AddHandler(LogLevel::info, [&](LogLevel, std::string_view) { ++handled; });
    l->Warnln("silenced");
  });
  EXPECT_EQ(out, "");
  // Discarding silences the output but still runs handlers at the line's level.
  EXPECT_EQ(handled, 1);
  setenv("LOGGER_DISCARD", "", 1);
  out = captureStdout([] { newDefault()->Warnln("shown\tstripped"); });
  unsetenv("LOGGER_DISCARD");
  // The default writer also strips control bytes, so the tab comes out as a space.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(^\d\d:\d\d:\d\d WARNING: shown stripped\n$)"))) << out;
}

}  // namespace
}  // namespace korlan::logger
