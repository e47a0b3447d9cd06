/*
 * Tests the daemon's request routing. splitPath cuts a path at its first three slashes into at
 * most four pieces. routeOf uses those pieces to choose registration, child or plain http, and
 * records whether a piece was present. parseInt64 reads signed 64-bit size values, and for bad
 * input gives error text that quotes the input.
 */
#include <gtest/gtest.h>

#include "daemon/route.hpp"

namespace korlan::daemon {
namespace {

TEST(RouteTest, SplitsIntoAtMostFourPieces) {
  using V = std::vector<std::string_view>;
  // Everything after the third slash stays as one piece, trailing slash included. This is why
  // "webvirtcloud/" keeps its slash here.
  EXPECT_EQ(splitPath("/api/register/webvirtcloud/"), (V{"", "api", "register", "webvirtcloud/"}));
  EXPECT_EQ(splitPath("/api/webvirtcloud/test/"), (V{"", "api", "webvirtcloud", "test/"}));
  // Deeper paths are not cut further: "/api/a/b/c/d" gives four pieces, with "b/c/d" kept whole.
  EXPECT_EQ(splitPath("/api/a/b/c/d"), (V{"", "api", "a", "b/c/d"}));
  EXPECT_EQ(splitPath("/api/register"), (V{"", "api", "register"}));
  EXPECT_EQ(splitPath("/api"), (V{"", "api"}));
  EXPECT_EQ(splitPath("/"), (V{"", ""}));
  // A string with no slash comes back whole as the only piece. The empty path gives one empty
  // piece, not zero pieces.
  EXPECT_EQ(splitPath(""), (V{""}));
  EXPECT_EQ(splitPath("*"), (V{"*"}));
}

TEST(RouteTest, RoutingDecisions) {
  struct Case {
    std::string_view path;
    Route::Kind kind;
    std::string_view piece;
    bool hasPiece;
  };
  // Only a second piece that is exactly "api" leads to registration or child, and the match is
  // case-sensitive, so "/API/..." falls to http. "/api/register" with no fourth piece is still
  // registration, but hasPiece is false. "/api/" is a child with an empty piece, while "/api"
  // alone is http.
  const Case cases[] = {
      {"/api/register/webvirtcloud/", Route::registration, "webvirtcloud/", true},
      {"/api/register/", Route::registration, "", true},
      {"/api/register", Route::registration, "", false},
      {"/api/webvirtcloud/test/", Route::child, "webvirtcloud", true},
      {"/api/webvirtcloud", Route::child, "webvirtcloud", true},
      {"/api/test/", Route::child, "test", true},  // children are looked up before the daemon's routes
      {"/api/korlan/running/", Route::child, "korlan", true},
      {"/api/", Route::child, "", true},
      {"/api", Route::http, "", false},
      {"/", Route::http, "", false},
      {"*", Route::http, "", false},
      {"", Route::http, "", false},
      {"/other/webvirtcloud/x", Route::http, "", false},
      {"/API/webvirtcloud/x", Route::http, "", false},
  };
  for (const auto& c : cases) {
    Route r = routeOf(c.path);
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.hasPiece, c.hasPiece) << c.path;
    EXPECT_EQ(r.piece, c.piece) << c.path;
  }
}

TEST(RouteTest, SizeValues) {
  struct Case {
    std::string_view in;
    long long value;
    std::string_view error;
  };
  // A leading sign and leading zeros are accepted ("0103" gives 103), and so is the full signed
  // 64-bit range. Trailing space, a doubled sign, a lone sign and empty input give "invalid
  // syntax". One past the maximum gives "value out of range".
  const Case cases[] = {
      {"0103", 103, ""},
      {"-5", -5, ""},
      {"+7", 7, ""},
      {"9223372036854775807", 9223372036854775807LL, ""},
      {"-9223372036854775808", -9223372036854775807LL - 1, ""},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"abc", 0, "parsing \"abc\": invalid syntax"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"12 ", 0, "parsing \"12 \": invalid syntax"},
      {"+-1", 0, "parsing \"+-1\": invalid syntax"},
      {"-", 0, "parsing \"-\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = parseInt64(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.value) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace korlan::daemon
