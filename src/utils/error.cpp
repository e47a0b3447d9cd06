/*
 * Supplies the single error category behind Errc, maps each code to its fixed text, and labels
 * wrapped errors while keeping their code.
 */
#include "utils/error.hpp"

#include <boost/asio/error.hpp>

namespace korlan::utils {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "korlan"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::brokenPipe:
        return "broken pipe";
      case Errc::timeout:
        return "i/o timeout";
      case Errc::invalidProtocolVersion:
        return "invalid protocol version";
      case Errc::streamIdOverflow:
        return "stream id overflows, should start a new connection";
      case Errc::alreadyDie:
        return "already die";
      case Errc::headTooLarge:
        return "request head too large";
      case Errc::failure:
        return "failure";
    }
    // Reached only by a value outside the enum, such as a raw integer cast to Errc.
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& errorCategory() {
  // The function-local static gives each call the same object, and Boost compares categories by
  // identity.
  static const Category category;
  return category;
}

ErrorCode make_error_code(Errc e) {
  return ErrorCode(static_cast<int>(e), errorCategory());
}

std::string describe(const ErrorCode& ec) {
  if (ec == boost::asio::error::eof) return "EOF";
  return ec.message();
}

Error Error::wrap(std::string_view label) const {
  // Wrapping a time-out under "read" gives "read: i/o timeout", and is(Errc::timeout) stays true.
  return Error(code_, fmt::format("{}: {}", label, text()));
}

}  // namespace korlan::utils
