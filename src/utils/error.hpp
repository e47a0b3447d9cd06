// The program's one error model: an error is a code that classifies it and a
// message text that people and peers see. Fixed errors are codes of our own
// category whose message is the exact text; system errors keep the platform's
// code so callers can still ask "was that EMFILE?".
#pragma once

#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "utils/expected.hpp"

namespace korlan::utils {

using ErrorCode = boost::system::error_code;

// Errors with fixed texts. Compared by code, never by text.
enum class Errc {
  brokenPipe = 1,          // "broken pipe"
  timeout,                 // "i/o timeout"
  invalidProtocolVersion,  // "invalid protocol version"
  streamIdOverflow,        // "stream id overflows, should start a new connection"
  alreadyDie,              // "already die"
  headTooLarge,            // "request head too large"
  failure,                 // a failure described only by its text
};

}  // namespace korlan::utils

namespace boost::system {
template <>
struct is_error_code_enum<korlan::utils::Errc> : std::true_type {};
}  // namespace boost::system

namespace korlan::utils {

const boost::system::error_category& errorCategory();
ErrorCode make_error_code(Errc e);

// The text of a code as this program prints it. End of stream reads "EOF",
// whoever reported it; everything else is the code's own message.
std::string describe(const ErrorCode& ec);

class Error {
 public:
  // An error whose text is the code's own description.
  Error(ErrorCode code) : code_(code) {}  // NOLINT: implicit on purpose
  template <typename E>
  requires boost::system::is_error_code_enum<E>::value Error(E e) : code_(make_error_code(e)) {}  // NOLINT
  Error(ErrorCode code, std::string text)
      : code_(code), text_(std::make_shared<const std::string>(std::move(text))) {}

  // An error that is only its text ("empty commands", "connect not OK", ...).
  static Error message(std::string text) { return Error(make_error_code(Errc::failure), std::move(text)); }

  // The same error behind a label: "label: text". The code is kept, so
  // callers can still tell a wrapped time-out from other failures.
  Error wrap(std::string_view label) const;

  std::string text() const { return text_ ? *text_ : describe(code_); }
  const ErrorCode& code() const { return code_; }
  bool is(const ErrorCode& c) const { return code_ == c; }
  bool is(Errc e) const { return code_ == make_error_code(e); }

  // Network callers ask these of any error; only our time-out says yes.
  bool timeout() const { return is(Errc::timeout); }
  bool temporary() const { return is(Errc::timeout); }

 private:
  ErrorCode code_;
  std::shared_ptr<const std::string> text_;  // null: the code describes itself
};

template <typename T>
using Result = expected<T, Error>;
using Status = Result<void>;

inline unexpected<Error> fail(Error e) {
  return unexpected<Error>(std::move(e));
}

// How a possibly absent error prints in diagnostics.
inline std::string errText(const Status& s) {
  return s ? std::string("<nil>") : s.error().text();
}
inline std::string errText(const ErrorCode& ec) {
  return ec ? describe(ec) : std::string("<nil>");
}

}  // namespace korlan::utils

template <>
struct fmt::formatter<korlan::utils::Error> : fmt::formatter<std::string_view> {
  auto format(const korlan::utils::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

template <>
struct fmt::formatter<korlan::utils::Status> : fmt::formatter<std::string_view> {
  auto format(const korlan::utils::Status& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(korlan::utils::errText(s), ctx);
  }
};

template <>
struct fmt::formatter<korlan::utils::ErrorCode> : fmt::formatter<std::string_view> {
  auto format(const korlan::utils::ErrorCode& ec, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(korlan::utils::errText(ec), ctx);
  }
};
