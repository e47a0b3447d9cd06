// A small reader of HTTP/1.x request heads, enough to route a connection on
// its request line and Host header. It accepts CRLF and bare LF line ends
// (mixed too), as common servers do, and holds no limit on the length of a
// single line: only the head as a whole is capped by its caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace korlan::conn {

// The offset just past the blank line that ends the head at the start of
// `bytes`, or npos while it has not arrived. `from` lets a caller that adds
// bytes resume the search where the last one stopped (any earlier offset is
// safe; later ones may miss the end).
std::size_t findHeadEnd(std::string_view bytes, std::size_t from = 0);

struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::string_view host;  // the first Host header, trimmed; empty when none
  // The longest header name or value, for parsers that cannot hold long ones.
  std::size_t longestField = 0;
};

// Parses a whole head as delimited by findHeadEnd. The views point into `head`.
utils::Result<RequestHead> parseRequestHead(std::string_view head);

// The head with every bare LF line end turned into CRLF.
std::string withCRLF(std::string_view head);

}  // namespace korlan::conn
