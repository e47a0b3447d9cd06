/*
 * Writes JSON text by hand and re-indents parsed JSON. appendString turns any string into an
 * HTML-safe literal and replaces bytes that are not valid UTF-8. ObjectWriter builds one object
 * through appendString, with keys in call order. indentSorted parses through the library's SAX
 * interface into a Node tree, takes each number's written text from a NumberTexts scanner over the
 * same input, then prints the tree sorted and indented.
 */
#include "models/json.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <vector>

namespace korlan::models {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedUnit(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHex[(v >> 12) & 0xf]);
  out.push_back(kHex[(v >> 8) & 0xf]);
  out.push_back(kHex[(v >> 4) & 0xf]);
  out.push_back(kHex[v & 0xf]);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  // The lead byte fixes the length: C0–DF gives two bytes, E0–EF three, F0 and up four; 80–BF only
  // continues a sequence, so it starts none.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // Lead bytes above F4 would pass U+10FFFF, and a sequence cut off by the end of the text is
  // refused too.
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms and surrogates are not valid.
  if (n == 2 && c < 0xC2) return 0;
  // E0 needs a second byte of A0 or more to avoid an overlong form, and ED with A0 or more would
  // encode a surrogate.
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

}  // namespace

// ASCII is escaped byte by byte; any other byte is checked as the start of a whole UTF-8 sequence,
// which is copied unchanged when valid.
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendEscapedUnit(out, c);
          break;
        default:
          if (c < 0x20) {
            appendEscapedUnit(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";  // not UTF-8: the replacement character
      // Only the one bad byte is replaced and scanning resumes after it, so E2 80 followed by 'x'
      // gives two replacement characters and then x.
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript: escaped like the HTML ones.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      appendEscapedUnit(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// A comma goes before every key but the first, so fields that the setters skip leave no stray
// separators.
void ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  appendString(out_, k);
  out_.push_back(':');
}

ObjectWriter& ObjectWriter::str(std::string_view k, std::string_view v) {
  if (v.empty()) return *this;
  key(k);
  appendString(out_, v);
  return *this;
}

ObjectWriter& ObjectWriter::i64(std::string_view k, std::int64_t v) {
  if (v == 0) return *this;
  key(k);
  out_ += std::to_string(v);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool v) {
  if (!v) return *this;
  key(k);
  out_ += "true";
  return *this;
}

ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view json) {
  key(k);
  out_ += json;
  return *this;
}

std::string ObjectWriter::done() {
  out_.push_back('}');
  return std::move(out_);
}

namespace {

// Deep enough for any reply of ours, and shallow enough that writing a tree
// (its indentation grows with the depth) and taking it down again, both
// recursive, stay small.
constexpr std::size_t kMaxDepth = 1000;

// A JSON value whose numbers keep the text they were written in.
struct Node {
  enum Kind { null, boolean, number, string, array, object };
  // text holds the literal as written for booleans and numbers and the decoded text for strings;
  // only arrays use items and only objects use fields.
  explicit Node(Kind k = null, std::string t = {}) : kind(k), text(std::move(t)) {}
  Kind kind;
  std::string text;  // boolean, number, string
  std::vector<Node> items;
  std::map<std::string, Node> fields;  // sorted, the last of a repeated key wins
};

// The number tokens of a JSON text, in order. The parser checks the text;
// this only finds where each number it reported was written.
class NumberTexts {
 public:
  explicit NumberTexts(std::string_view json) : json_(json) {}

  // Needs the parser to report numbers in text order: each call resumes where the last stopped,
  // steps over string literals so that digits inside keys and values are not taken, and collects
  // one run of number characters. In {"a1":-2.5e+3} it skips "a1" and returns -2.5e+3.
  std::string next() {
    while (pos_ < json_.size() && !startsNumber(json_[pos_])) {
      if (json_[pos_] == '"') skipString();
      ++pos_;
    }
    const std::size_t start = pos_;
    while (pos_ < json_.size() && (startsNumber(json_[pos_]) ||
                                   std::string_view(".eE+").find(json_[pos_]) != std::string_view::npos)) {
      ++pos_;
    }
    return std::string(json_.substr(start, pos_ - start));
  }

 private:
  static bool startsNumber(char c) { return c == '-' || (c >= '0' && c <= '9'); }
  // From an opening quote to its closing one.
  void skipString() {
    for (++pos_; pos_ < json_.size() && json_[pos_] != '"'; ++pos_) {
      // A backslash skips the character after it, so an escaped quote does not end the string.
      if (json_[pos_] == '\\') ++pos_;
    }
  }
  std::string_view json_;
  std::size_t pos_ = 0;
};

// Builds a Node tree from the parser's SAX events; any event that returns false stops the parse.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(std::string_view json) : numbers_(json) {}

  bool null() override { return put(Node(Node::null)); }
  bool boolean(bool v) override { return put(Node(Node::boolean, v ? "true" : "false")); }
  // Numbers as written: "-0", "1E+02" and 30 digits stay what they are.
  bool number_integer(number_integer_t) override { return number(); }
  bool number_unsigned(number_unsigned_t) override { return number(); }
  bool number_float(number_float_t, const string_t&) override { return number(); }
  bool string(string_t& v) override { return put(Node(Node::string, v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node(Node::object)); }
  // The key is kept until the next value is placed under it in the open object.
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node(Node::array)); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  std::optional<Node> root;
  std::string error_;

 private:
  // Where the next value goes: the open container, or the root.
  Node* place(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &*root;
    }
    // Only the innermost open container receives values, and it receives none while one of its
    // children is open, so a vector's growth never moves a node whose address is on the stack; map
    // nodes never move.
    Node& parent = *stack_.back();
    if (parent.kind == Node::array) {
      parent.items.push_back(std::move(n));
      return &parent.items.back();
    }
    return &(parent.fields[key_] = std::move(n));
  }
  bool put(Node n) {
    place(std::move(n));
    return true;
  }
  bool number() { return put(Node(Node::number, numbers_.next())); }
  bool open(Node n) {
    // The depth is checked before the push, so at most kMaxDepth containers are ever open, and the
    // parse stops with this message.
    if (stack_.size() == kMaxDepth) {
      error_ = fmt::format("JSON nested deeper than {} levels", kMaxDepth);
      return false;
    }
    stack_.push_back(place(std::move(n)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  NumberTexts numbers_;
  std::vector<Node*> stack_;
  std::string key_;
};

// Recurses once per level and indents two spaces per level. Empty containers print as [] or {} and
// object keys come out in map order. For example, {"b":1,"a":[]} prints "{", then "  "a": []," and
// "  "b": 1" on lines of their own, then "}".
void writeIndented(std::string& out, const Node& n, int level) {
  auto newline = [&](int l) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(2 * l), ' ');
  };
  switch (n.kind) {
    case Node::null:
      out += "null";
      break;
    case Node::boolean:
    case Node::number:
      out += n.text;
      break;
    case Node::string:
      // Strings are escaped again from their decoded text, so the output is HTML-safe even where
      // the input was not.
      appendString(out, n.text);
      break;
    case Node::array:
      if (n.items.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        if (i) out.push_back(',');
        newline(level + 1);
        writeIndented(out, n.items[i], level + 1);
      }
      newline(level);
      out.push_back(']');
      break;
    case Node::object:
      if (n.fields.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      for (auto it = n.fields.begin(); it != n.fields.end(); ++it) {
        if (it != n.fields.begin()) out.push_back(',');
        newline(level + 1);
        appendString(out, it->first);
        out += ": ";
        writeIndented(out, it->second, level + 1);
      }
      newline(level);
      out.push_back('}');
      break;
  }
}

}  // namespace

utils::Result<std::string> indentSorted(std::string_view json) {
  if (json.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return utils::fail(utils::Error::message("unexpected end of JSON input"));
  }
  TreeBuilder tree(json);
  const bool ok =
      nlohmann::json::sax_parse(json.begin(), json.end(), &tree, nlohmann::json::input_format_t::json);
  // A parse stopped by the depth limit or by a syntax error reports the text it recorded;
  // otherwise the generic message is used.
  if (!ok || !tree.root)
    return utils::fail(utils::Error::message(tree.error_.empty() ? "invalid JSON" : tree.error_));
  std::string out;
  writeIndented(out, *tree.root, 0);
  return out;
}

}  // namespace korlan::models
