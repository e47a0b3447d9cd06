/*
 * Works over byte views. findHeadEnd finds the blank line. parseRequestHead checks and splits the
 * request line and header lines before it, returning views into its input. withCRLF is the only
 * function that builds a new string.
 */
#include "conn/request_head.hpp"

#include <algorithm>

namespace korlan::conn {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 maps only the letters A–Z and a–z into 'a'..'z', so one range covers both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

// Visible ASCII and the bytes above it, which some clients send unescaped.
bool isVisible(unsigned char c) {
  return c > 0x20 && c != 0x7f;
}

bool isFieldValueChar(unsigned char c) {
  // Apart from tab, control bytes are rejected, including a CR inside the value. A trailing CR was
  // already cut by nextLine.
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// Takes the next line off `rest` without its line end (LF or CRLF).
std::string_view nextLine(std::string_view& rest) {
  // With no LF left, the whole rest is the line and rest becomes empty.
  auto lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

utils::Error badHead(std::string_view why) {
  return utils::Error::message(std::string("bad request head: ") + std::string(why));
}

}  // namespace

// Each LF followed by LF or CRLF ends the head: in "GET / HTTP/1.1\r\n\r\n" the LF at 15 is
// followed by "\r\n", giving 18, the whole length.
std::size_t findHeadEnd(std::string_view bytes, std::size_t from) {
  for (auto lf = bytes.find('\n', from); lf != std::string_view::npos; lf = bytes.find('\n', lf + 1)) {
    std::string_view after = bytes.substr(lf + 1);
    if (after.starts_with('\n')) return lf + 2;
    if (after.starts_with("\r\n")) return lf + 3;
  }
  return std::string_view::npos;
}

utils::Result<RequestHead> parseRequestHead(std::string_view head) {
  RequestHead out;
  std::string_view rest = head;
  std::string_view line = nextLine(rest);

  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Needs two spaces. A doubled space leaves the target empty and a third space makes the version
  // too long; both are rejected below.
  if (sp2 == std::string_view::npos) return utils::fail(badHead("request line"));
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(out.method) || out.target.empty() ||
      !std::all_of(out.target.begin(), out.target.end(), [](char c) { return isVisible(c); })) {
    return utils::fail(badHead("request line"));
  }
  if (version.size() != 8 || !version.starts_with("HTTP/") || !isDigit(version[5]) || version[6] != '.' ||
      !isDigit(version[7])) {
    return utils::fail(badHead("version"));
  }

  bool haveHost = false;
  // Stops at the first empty line, or when rest runs out, so a head without its blank line also
  // parses.
  for (line = nextLine(rest); !line.empty(); line = nextLine(rest)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return utils::fail(badHead("header line"));
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    // A line starting with white space (obs-fold) has no token for a name.
    if (!isToken(name)) return utils::fail(badHead("header name"));
    if (!std::all_of(value.begin(), value.end(), [](char c) { return isFieldValueChar(c); })) {
      return utils::fail(badHead("header value"));
    }
    value = trim(value);
    out.longestField = std::max({out.longestField, name.size(), value.size()});
    // Only the first Host header counts, and its name matches in any case. A name with space
    // before the colon was already rejected as no token.
    if (!haveHost && iequals(name, "Host")) {
      haveHost = true;
      out.host = value;
    }
  }
  return out;
}

std::string withCRLF(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 64);
  for (std::size_t i = 0; i < head.size(); ++i) {
    // A CR goes in before every LF not already preceded by one, even at offset 0: "a\nb\r\n"
    // becomes "a\r\nb\r\n".
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out.push_back('\r');
    out.push_back(head[i]);
  }
  return out;
}

}  // namespace korlan::conn
