/*
 * Tests the text exposition writer, histogram output and the classifying of failed request heads.
 * Exposition collects HELP and TYPE lines and samples into one string in the order they are
 * written. A Histogram writes its buckets, sum and count into an Exposition under a given name and
 * labels.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "metrics/counters.hpp"
#include "metrics/daemon.hpp"
#include "metrics/exposition.hpp"

namespace korlan::metrics {
namespace {

TEST(ExpositionTest, FamiliesSamplesAndEscapedLabels) {
  Exposition out;
  out.family("korlan_x_total", "counter", "Things.");
  // A sample without labels has no braces.
  out.sample("korlan_x_total", {}, std::uint64_t{3});
  // Labels keep their given order, joined by commas; a quote, a backslash and a newline in a value
  // are each escaped with a backslash.
  out.sample("korlan_x_total", {{"child", "a\"b\\c\nd"}, {"dir", "up"}}, std::uint64_t{0});
  out.sample("korlan_y_seconds", {{"le", "+Inf"}}, 0.25);
  EXPECT_EQ(out.text(),
            "# HELP korlan_x_total Things.\n"
            "# TYPE korlan_x_total counter\n"
            "korlan_x_total 3\n"
            "korlan_x_total{child=\"a\\\"b\\\\c\\nd\",dir=\"up\"} 0\n"
            "korlan_y_seconds{le=\"+Inf\"} 0.25\n");
}

TEST(ExpositionTest, HistogramBucketsAreCumulative) {
  Histogram h;
  // 0.001 and 0.01 fall at or under 0.01; 0.3 falls under 0.5; 7 under 10; 100 only under +Inf.
  // Bucket counts are cumulative, giving 2, 2, 3, 4, 4, 5, and the sum is 107.311.
  for (double s : {0.001, 0.01, 0.3, 7.0, 100.0})
    h.observe(s);
  Exposition out;
  h.write(out, "d_seconds", {{"k", "v"}});
  const std::string& t = out.text();
  for (const char* line :
       {"d_seconds_bucket{k=\"v\",le=\"0.01\"} 2\n", "d_seconds_bucket{k=\"v\",le=\"0.25\"} 2\n",
        "d_seconds_bucket{k=\"v\",le=\"0.5\"} 3\n", "d_seconds_bucket{k=\"v\",le=\"10\"} 4\n",
        "d_seconds_bucket{k=\"v\",le=\"30\"} 4\n", "d_seconds_bucket{k=\"v\",le=\"+Inf\"} 5\n",
        "d_seconds_sum{k=\"v\"} 107.311\n", "d_seconds_count{k=\"v\"} 5\n"}) {
    EXPECT_NE(t.find(line), std::string::npos) << line << "in\n" << t;
  }
}

TEST(ExpositionTest, HeadFailuresByReason) {
  namespace bhttp = boost::beast::http;
  // Both eof and a reset count as closed, and both a parser error and a message about an invalid
  // URI count as malformed.
  const std::pair<utils::Error, HeadFailure> cases[] = {
      {utils::Errc::headTooLarge, HeadFailure::headTooLarge},
      {utils::Errc::timeout, HeadFailure::deadline},
      {bhttp::make_error_code(bhttp::error::bad_method), HeadFailure::malformed},
      {utils::Error::message("parse \"x\": invalid URI for request"), HeadFailure::malformed},
      {utils::Error(boost::asio::error::eof), HeadFailure::closed},
      {utils::Error(boost::asio::error::connection_reset), HeadFailure::closed},
  };
  for (const auto& [error, reason] : cases)
    EXPECT_EQ(classifyHeadFailure(error), reason) << error.text();
}

}  // namespace
}  // namespace korlan::metrics
