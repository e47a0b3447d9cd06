/*
 * Splits a request target into a decoded path and its raw query, and pulls single decoded values
 * out of a raw query. Both rely on one percent-decoder, which turns '+' into a space only in query
 * parts and rejects the whole text on a malformed escape.
 */
#include "utils/url.hpp"

#include <fmt/format.h>

namespace korlan::utils {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; in a query "+" also becomes a space. A malformed
// escape makes the whole text invalid.
std::optional<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' with fewer than two hex digits after it fails, e.g. "a%4" or a trailing '%'; "%41"
      // gives 'A' (4*16+1 = 65).
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Error invalidURI(std::string_view target) {
  return Error::message(fmt::format("parse \"{}\": invalid URI for request", target));
}

}  // namespace

Result<RequestURI> parseRequestURI(std::string_view target, std::string_view method) {
  RequestURI out;
  if (target == "*") {
    out.path = "*";
    return out;
  }
  std::string_view rest = target;
  // The query is cut at the first '?' before the path is decoded, so an escaped "%3F" in the path
  // stays part of the path.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos && scheme > 0) {
      // Absolute form: the path starts at the first slash after the authority.
      auto authorityEnd = rest.find('/', scheme + 3);
      rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    } else if (method == "CONNECT" && !rest.empty()) {
      return out;  // authority form: no path at all
    } else {
      return fail(invalidURI(target));
    }
  }
  auto path = unescape(rest, false);
  if (!path) return fail(invalidURI(target));
  out.path = std::move(*path);
  return out;
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // Pairs holding ';' are skipped whole, as are the empty ones that "&&" leaves; a key without
    // '=' has an empty value.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;  // not a valid pair
    auto eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq), true);
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!k || !v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

}  // namespace korlan::utils
