// Request-target and query parsing, with the rules HTTP clients expect:
// percent-escapes are decoded in the path ("+" stays), and in query values
// "+" is a space.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace korlan::utils {

struct RequestURI {
  std::string path;  // percent-decoded
  std::string rawQuery;
};

// Parses the target of a request line: origin form ("/a/b?q"), absolute form
// ("http://host/a?q"; no path gives ""), "*", or for CONNECT an authority.
Result<RequestURI> parseRequestURI(std::string_view target, std::string_view method);

// The first value of `key` in a raw query, decoded; none when absent.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

}  // namespace korlan::utils
