// The Prometheus text exposition format, version 0.0.4, written by hand: a
// scrape is rare and small, and the format is a few lines of text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace korlan::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4";

using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

class Exposition {
 public:
  // Starts a family: its HELP and TYPE lines ("counter", "gauge", "histogram").
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  void sample(std::string_view name, Labels labels, double value);
  // A sample with one label more than `labels` (a histogram's "le").
  void sample(std::string_view name, Labels labels, Label extra, std::uint64_t value);

  const std::string& text() const { return out_; }

 private:
  void head(std::string_view name, Labels labels, const Label* extra);
  std::string out_;
};

// A label value as the format wants it: backslash, double quote and line
// feed escaped.
std::string escapeLabelValue(std::string_view v);

}  // namespace korlan::metrics
