/*
 * Splits a request path into its first pieces, routes on them, and parses the registration's
 * signed size.
 */
#include "daemon/route.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace korlan::daemon {

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> pieces;
  // After three slashes the loop stops, so "/api/x/y/z" gives "", "api", "x", "y/z".
  while (pieces.size() < 3) {
    auto slash = path.find('/');
    if (slash == std::string_view::npos) break;
    pieces.push_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
  pieces.push_back(path);
  return pieces;
}

Route routeOf(std::string_view path) {
  auto pieces = splitPath(path);
  // The first piece is not checked, and "/api" alone gives two pieces and so the HTTP route;
  // "/api/" gives a child candidate with an empty name.
  if (pieces.size() < 3 || pieces[1] != "api") return {};
  if (pieces[2] == "register") {
    // "/api/register" has no fourth piece; "/api/register/" has an empty one with hasPiece true.
    if (pieces.size() < 4) return {Route::registration, {}, false};
    return {Route::registration, pieces[3], true};
  }
  return {Route::child, pieces[2], true};
}

utils::Result<long long> parseInt64(std::string_view s) {
  auto failed = [&](std::string_view why) {
    return utils::fail(utils::Error::message(fmt::format("parsing \"{}\": {}", s, why)));
  };
  std::string_view digits = s;
  bool negative = false;
  // Only one sign is stripped; from_chars on an unsigned value accepts no sign, so "--5" or "+-5"
  // fail with invalid syntax.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Empty digits or any trailing character, as in "12a", are invalid syntax. Out of range still
  // consumes every digit, so it reaches the next check.
  if (digits.empty() || end != digits.data() + digits.size() || ec == std::errc::invalid_argument) {
    return failed("invalid syntax");
  }
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // A negative value may be one larger in magnitude: "-9223372036854775808" passes,
  // "9223372036854775808" does not.
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0))
    return failed("value out of range");
  if (negative)
    return magnitude == kMax + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

}  // namespace korlan::daemon
