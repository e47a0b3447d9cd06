// JSON the way the program's peers write and read it: compact, HTML-safe
// ("<", ">", "&" as \u003c, \u003e, \u0026), fields in declaration order and
// left out when they hold their zero value; a decoder that takes the first
// value of a text and ignores what follows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace korlan::models {

// Appends `s` as a JSON string literal.
void appendString(std::string& out, std::string_view s);

// Builds one object; the omitting setters leave zero values out.
class ObjectWriter {
 public:
  ObjectWriter() { out_.push_back('{'); }
  ObjectWriter& str(std::string_view key, std::string_view v);     // omitted when empty
  ObjectWriter& i64(std::string_view key, std::int64_t v);         // omitted when 0
  ObjectWriter& boolean(std::string_view key, bool v);             // omitted when false
  ObjectWriter& raw(std::string_view key, std::string_view json);  // an encoded value, always written
  std::string done();                                              // the finished object; the writer is spent

 private:
  void key(std::string_view k);
  std::string out_;
  bool first_ = true;
};

// One JSON value with its numbers kept as written, for re-indenting.
// Sorted keys, two spaces per level, HTML-safe escaping: what a person reads.
// A value nested deeper than 1000 levels is refused.
utils::Result<std::string> indentSorted(std::string_view json);

}  // namespace korlan::models
