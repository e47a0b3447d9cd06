/*
 * Builds the Prometheus text format in one growing string. family writes the HELP and TYPE lines,
 * and each sample writes a name, an optional label set and a value. head writes the name and
 * labels for every sample overload; its extra label lets a histogram add "le" after its caller's
 * labels without copying them.
 */
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <cmath>

namespace korlan::metrics {

// Escapes only backslash, double quote and newline, the three that label values require: a"b
// becomes a\"b.
std::string escapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void Exposition::head(std::string_view name, Labels labels, const Label* extra) {
  out_ += name;
  // With no labels and no extra label, a bare name is written with no braces.
  if (labels.size() == 0 && extra == nullptr) return;
  // The first label opens the brace and each later one is preceded by a comma, as in
  // {a="1",le="0.5"}.
  char sep = '{';
  auto one = [&](const Label& l) {
    out_ += sep;
    fmt::format_to(std::back_inserter(out_), "{}=\"{}\"", l.first, escapeLabelValue(l.second));
    sep = ',';
  };
  for (const auto& l : labels)
    one(l);
  if (extra) one(*extra);
  out_ += '}';
}

void Exposition::sample(std::string_view name, Labels labels, std::uint64_t value) {
  head(name, labels, nullptr);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void Exposition::sample(std::string_view name, Labels labels, double value) {
  head(name, labels, nullptr);
  // Infinities are spelled +Inf and -Inf; other doubles use fmt's shortest round-trip form.
  if (std::isinf(value)) {
    out_ += value > 0 ? " +Inf\n" : " -Inf\n";
  } else {
    fmt::format_to(std::back_inserter(out_), " {}\n", value);
  }
}

void Exposition::sample(std::string_view name, Labels labels, Label extra, std::uint64_t value) {
  head(name, labels, &extra);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

}  // namespace korlan::metrics
