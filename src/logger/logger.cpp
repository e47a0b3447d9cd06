/*
 * Writes log lines to a Writer and passes each message to handlers registered by level. lineWriter
 * formats the prefix, the optional date, time and file header, the level tag and the text, and
 * writes each line in one call. The root logger owns the handlers, the facility descriptions and
 * the set of facilities being debugged; facilityLogger forwards everything to it and only lets
 * debug output through when its own name is in that set. The default root writes to standard
 * output unless LOGGER_DISCARD is non-empty, and STTRACE turns on debugging for facilities at
 * setup.
 */
#include "logger/logger.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>

namespace korlan::logger {
namespace {

// Indexed by the LogLevel value, so levels 0 to 3 map to these tags in this order.
constexpr std::string_view kTags[] = {"DEBUG: ", "VERBOSE: ", "INFO: ", "WARNING: "};

// Builds each line with its header and hands it to the sink in one write.
class lineWriter {
 public:
  explicit lineWriter(std::shared_ptr<Writer> out) : out_(std::move(out)) {}

  void SetFlags(int flags) {
    std::lock_guard lock(mu_);
    flags_ = flags;
  }
  void SetPrefix(std::string prefix) {
    std::lock_guard lock(mu_);
    prefix_ = std::move(prefix);
  }

  void Output(std::string_view tag, std::string_view text, const SourceLocation& loc) {
    // The time is taken before the lock, so a line shows when it was logged rather than when the
    // lock became free.
    auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mu_);
    line_.clear();
    line_.append(prefix_);
    appendHeader(now, loc);
    line_.append(tag);
    line_.append(text);
    // Every line ends in exactly one added newline if it lacks one; empty text still produces a
    // line.
    if (line_.empty() || line_.back() != '\n') line_.push_back('\n');
    (void)out_->Write(std::span<char>(line_.data(), line_.size()));  // a lost line is not reported
  }

 private:
  void appendHeader(std::chrono::system_clock::time_point now, const SourceLocation& loc) {
    if (flags_ & (kFlagDate | kFlagTime | kFlagMicroseconds)) {
      std::time_t secs = std::chrono::system_clock::to_time_t(now);
      std::tm tm{};
      localtime_r(&secs, &tm);
      auto out = std::back_inserter(line_);
      if (flags_ & kFlagDate)
        fmt::format_to(out, "{:04}/{:02}/{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      // Either the time flag or the microseconds flag alone prints the hours, minutes and seconds.
      if (flags_ & (kFlagTime | kFlagMicroseconds)) {
        fmt::format_to(out, "{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
        if (flags_ & kFlagMicroseconds) {
          auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
          // Only the fraction of the current second is kept: 1234567 microseconds since the epoch
          // prints ".234567".
          fmt::format_to(out, ".{:06}", micros % 1000000);
        }
        line_.push_back(' ');
      }
    }
    if (flags_ & kFlagShortFile) {
      std::string_view file = loc.file_name();
      // Only the base name is kept, giving a header such as "logger.cpp:42: ".
      if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
      fmt::format_to(std::back_inserter(line_), "{}:{}: ", file, loc.line());
    }
  }

  std::mutex mu_;
  std::shared_ptr<Writer> out_;
  std::string prefix_;
  int flags_ = kFlagsDefault;
  std::string line_;  // reused under mu_
};

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

class logger final : public Logger, public std::enable_shared_from_this<logger> {
 public:
  explicit logger(std::shared_ptr<Writer> out) : logger_(std::move(out)) {}

  void AddHandler(LogLevel level, MessageHandler handler) override {
    auto i = static_cast<int>(level);
    // The range check also guards the handlers_ array, which has four slots.
    if (i < 0 || i > 3) return;  // no such level: nothing would ever call it
    std::lock_guard lock(mut_);
    handlers_[i].push_back(std::move(handler));
  }

  std::map<std::string, std::string> Facilities() override {
    std::lock_guard lock(mut_);
    return facilities_;
  }

  std::vector<std::string> FacilityDebugging() override {
    std::lock_guard lock(mut_);
    return {debug_.begin(), debug_.end()};
  }

  std::shared_ptr<Logger> NewFacility(std::string name, std::string description) override;

  void SetDebug(const std::string& name, bool on) override {
    std::lock_guard lock(mut_);
    if (on) {
      // The first facility turned on switches the line flags to debugging ones and the last one
      // turned off restores the defaults, overwriting any value set through SetFlags; a duplicate
      // insert or a missing erase changes nothing.
      if (debug_.insert(name).second) logger_.SetFlags(kFlagsDebugging);
    } else if (debug_.erase(name) && debug_.empty()) {
      logger_.SetFlags(kFlagsDefault);
    }
  }

  void SetFlags(int flags) override { logger_.SetFlags(flags); }
  void SetPrefix(std::string prefix) override { logger_.SetPrefix(std::move(prefix)); }

  bool ShouldDebug(const std::string& name) override {
    std::lock_guard lock(mut_);
    return debug_.contains(name);
  }

  void output(LogLevel level, std::string text, const SourceLocation& loc) override {
    auto lv = static_cast<int>(level);
    std::lock_guard lock(mut_);
    logger_.Output(kTags[lv], text, loc);
    auto trimmed = trimSpace(text);
    // A handler registered at level i receives every message of level i or higher: one at level 0
    // sees all, one at level 3 only warnings. Handlers run while mut_ is held, which is not
    // recursive, so a handler must not call back into this logger.
    for (int i = 0; i <= lv; ++i) {
      for (auto& h : handlers_[i])
        h(level, trimmed);
    }
  }

 protected:
  // The root logger lets debug output through unconditionally; facilities decide through
  // debugAllowed.
  bool debugAllowed() override { return true; }

 private:
  lineWriter logger_;
  std::vector<MessageHandler> handlers_[4];
  std::map<std::string, std::string> facilities_;
  std::set<std::string> debug_;
  // Guards handlers_, facilities_ and debug_, and is held while a line is
  // written and its handlers run, so lines and handler calls never interleave.
  std::mutex mut_;
};

class facilityLogger final : public Logger {
 public:
  facilityLogger(std::shared_ptr<logger> root, std::string facility)
      : logger_(std::move(root)), facility_(std::move(facility)) {}

  void AddHandler(LogLevel level, MessageHandler handler) override {
    logger_->AddHandler(level, std::move(handler));
  }
  std::map<std::string, std::string> Facilities() override { return logger_->Facilities(); }
  std::vector<std::string> FacilityDebugging() override { return logger_->FacilityDebugging(); }
  std::shared_ptr<Logger> NewFacility(std::string name, std::string description) override {
    return logger_->NewFacility(std::move(name), std::move(description));
  }
  void SetDebug(const std::string& name, bool on) override { logger_->SetDebug(name, on); }
  void SetFlags(int flags) override { logger_->SetFlags(flags); }
  void SetPrefix(std::string prefix) override { logger_->SetPrefix(std::move(prefix)); }
  bool ShouldDebug(const std::string& name) override { return logger_->ShouldDebug(name); }

 protected:
  // Debug output of a facility appears only while its name is in the root's debug set.
  bool debugAllowed() override { return logger_->ShouldDebug(facility_); }
  void output(LogLevel level, std::string text, const SourceLocation& loc) override {
    logger_->output(level, std::move(text), loc);
  }

 private:
  std::shared_ptr<logger> logger_;
  std::string facility_;
};

std::shared_ptr<Logger> logger::NewFacility(std::string name, std::string description) {
  {
    std::lock_guard lock(mut_);
    // Registering a name again replaces its description; the lock is released before
    // shared_from_this, which requires the root to be owned by a shared_ptr, as newLogger ensures.
    facilities_[name] = std::move(description);
  }
  return std::make_shared<facilityLogger>(shared_from_this(), std::move(name));
}

// Standard output behind the control stripper and the switch; these live as
// long as the process.
struct StdoutChain {
  // Members are built in declaration order, so each wrapper refers to a member already
  // constructed.
  StdoutWriter stdoutWriter;
  controlStripper stripper{stdoutWriter};
  SwitchWriter switcher{stripper};
};

class SwitchSink final : public Writer {
 public:
  explicit SwitchSink(std::shared_ptr<StdoutChain> chain) : chain_(std::move(chain)) {}
  // The shared_ptr keeps the chain alive as long as the logger that writes through it.
  utils::Result<std::size_t> Write(std::span<char> bytes) override { return chain_->switcher.Write(bytes); }

 private:
  std::shared_ptr<StdoutChain> chain_;
};

}  // namespace

std::shared_ptr<Logger> newLogger(std::shared_ptr<Writer> output) {
  return std::make_shared<logger>(std::move(output));
}

std::shared_ptr<Logger> newDefault() {
  const char* discard = std::getenv("LOGGER_DISCARD");
  if (discard != nullptr && *discard != '\0') return newLogger(std::make_shared<DiscardWriter>());
  return newLogger(std::make_shared<SwitchSink>(std::make_shared<StdoutChain>()));
}

Logger& Default() {
  // A function-local static, so the root is created once, on first use, even with concurrent
  // callers.
  static const std::shared_ptr<Logger> root = newDefault();
  return *root;
}

std::shared_ptr<Logger> setUpFacility(const std::string& name) {
  auto facility = Default().NewFacility(name, "service logging");
  const char* trace = std::getenv("STTRACE");
  // An unset STTRACE counts as empty and leaves debugging off.
  facility->SetDebug(name, traceSelects(trace ? trace : "", name));
  return facility;
}

bool traceSelects(std::string_view sttrace, std::string_view facility) {
  // "all" selects every facility; otherwise any facility name contained in the value is selected,
  // so "http,model" selects "http", "model" and also "mod", and an empty facility name matches any
  // non-empty value.
  return sttrace == "all" || (!sttrace.empty() && sttrace.find(facility) != std::string_view::npos);
}

}  // namespace korlan::logger
