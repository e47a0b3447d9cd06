/*
 * Looks up and replaces headers with names compared case-insensitively, so "content-type" and
 * "Content-Type" name the same header.
 */
#include "http/message.hpp"

#include <algorithm>

#include <strings.h>

namespace korlan::http {

namespace {
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// An absent header and one with an empty value both give an empty view.
std::string_view headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return {};
}

void Response::setHeader(std::string name, std::string value) {
  // Drops every value whose name matches, then appends, so the header ends up last in the list.
  std::erase_if(headers, [&](const auto& kv) { return sameName(kv.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace korlan::http
