/*
 * Unit tests for the daemon's pure helpers: parsing the kernel command line, module options and
 * published-port listings; JSON encoding, decoding and pretty-printing of the API records; and
 * HTTP routing. Each test feeds fixed inputs and compares exact strings, so the expected texts pin
 * down whitespace handling, escaping and error messages. The router test drives ServeHTTP inside
 * testing::runLoop because handlers are coroutines.
 */
#include <gtest/gtest.h>

#include "daemon/host_facts.hpp"
#include "http/router.hpp"
#include "models/json.hpp"
#include "models/records.hpp"
#include "support/loop.hpp"

namespace korlan {
namespace {

TEST(HostFactsTest, BootArguments) {
  const std::string uuid = "root=PARTUUID=0a1b2c3d-0000-1111-2222-333344445555";
  struct Case {
    std::string cmdline;
    std::string args;  // or the error
    bool ok;
  };
  // The result is what follows "rootwait noinitrd" after a whitespace-preceded, full-length
  // root=PARTUUID. The first case drops two spaces and the final newline; the third shows only
  // spaces are skipped (the tab stays) and only one trailing newline goes.
  const std::vector<Case> cases = {
      {"console=ttyS0,115200 " + uuid + " rootwait noinitrd  pci=realloc iommu=pt\n", "pci=realloc iommu=pt",
       true},
      {"console=ttyS0 " + uuid + "\trootwait  noinitrd", "", true},
      {"console=ttyS0 " + uuid + " rootwait noinitrd \tquiet \n\n", "\tquiet \n",
       true},                                                           // one newline dropped, spaces only
      {uuid + " rootwait noinitrd quiet", "regex not matched", false},  // needs whitespace before root=
      {"x " + uuid.substr(0, uuid.size() - 1) + " rootwait noinitrd", "regex not matched", false},
  };
  for (const auto& c : cases) {
    auto r = daemon::bootArgsOf(c.cmdline);
    ASSERT_EQ(r.has_value(), c.ok) << c.cmdline;
    EXPECT_EQ(r ? *r : r.error().text(), c.args) << c.cmdline;
  }
  // An unreadable command-line file gives no value rather than an empty string.
  EXPECT_FALSE(daemon::GrubRunningCommand("/nonexistent/cmdline").has_value());
}

TEST(HostFactsTest, VfioOptionsAndPublishedPort) {
  // Only text starting with "vfio-pci " loses that prefix and one trailing newline. Any other text
  // comes back whole apart from the newline, and leading blank lines are skipped before the prefix
  // is looked for.
  EXPECT_EQ(daemon::vfioArgsOf("vfio-pci ids=10de:1b80,10de:10f0\n"), "ids=10de:1b80,10de:10f0");
  EXPECT_EQ(daemon::vfioArgsOf("options vfio-pci ids=1\n"), "options vfio-pci ids=1");
  EXPECT_EQ(daemon::vfioArgsOf("\n\nvfio-pci  x \n"), " x ");
  EXPECT_EQ(daemon::readVfioArgs("/nonexistent"), "");

  auto both = daemon::publishedPortOf("0.0.0.0:6009->80/tcp, :::6009->80/tcp\n");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(*both, 6009);
  auto v6 = daemon::publishedPortOf(":::6009->80/tcp\n");
  ASSERT_FALSE(v6.has_value());
  EXPECT_EQ(v6.error().text(), "not found");
  auto first = daemon::publishedPortOf("127.0.0.1:1->1/tcp, 0.0.0.0:8000->80/tcp, 0.0.0.0:9000->90/tcp");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 8000);
}

TEST(RecordsTest, EncodingOmitsZeroValuesAndEscapesHtml) {
  models::RunningStatusResponse running;
  running.Result = models::RunningStatusResult{"a<b>&c", "0.3.8", "", true};
  EXPECT_EQ(models::encode(running),
            R"({"result":{"bootArgs":"a\u003cb\u003e\u0026c","version":"0.3.8","webvirtcloudOnline":true}})");
  running.Result->WebvirtcloudOnline = false;
  EXPECT_EQ(models::encode(running), R"({"result":{"bootArgs":"a\u003cb\u003e\u0026c","version":"0.3.8"}})");

  models::NormalResponse err;
  err.base.Error = "webvirtcloud is not running";
  err.base.Success = -1;
  EXPECT_EQ(models::encode(err), R"({"error":"webvirtcloud is not running","success":-1})");
  EXPECT_EQ(models::encode(models::ChildDaemonConnected{"Ok"}), R"({"status":"Ok"})");
  EXPECT_EQ(models::encode(models::WebvirtcloudStartupRequest{}), "{}");
  EXPECT_EQ(models::encode(models::WebvirtcloudStartupRequest{true, false, true, true}),
            R"({"hasBridge":true,"hasVirt":true,"hasVmInt":true})");

  std::string s;
  models::appendString(s, "q\"\\\n\t\x01\xe2\x80\xa8\xff");
  EXPECT_EQ(s, R"("q\"\\\n\t\u0001\u2028\ufffd")");
}

TEST(RecordsTest, DecodingTakesTheFirstValueLikeThePeersDo) {
  // Empty input is an error, but an empty object or null decodes as an all-false request; a null
  // reply likewise gives an empty Status.
  auto empty = models::decodeStartupRequest("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "EOF");
  for (const char* nothing : {"{}", "null"}) {
    auto none = models::decodeStartupRequest(nothing);
    ASSERT_TRUE(none.has_value()) << nothing;
    EXPECT_FALSE(none->HasDb || none->HasBridge || none->HasVirt || none->HasVMInt);
  }
  auto nullReply = models::decodeChildDaemonConnected("null");
  ASSERT_TRUE(nullReply.has_value());
  EXPECT_EQ(nullReply->Status, "");  // and so "connect not OK", not a decoding error
  // Keys match regardless of case, unknown keys are ignored and text after the first value is
  // never read. A string for a bool, an array, or a value cut short are errors.
  auto mixed = models::decodeStartupRequest(R"({"HASDB":true,"hasVmInt":true,"other":1} trailing)");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_TRUE(mixed->HasDb && mixed->HasVMInt);
  EXPECT_FALSE(models::decodeStartupRequest(R"({"hasDb":"yes"})").has_value());
  EXPECT_FALSE(models::decodeStartupRequest("[]").has_value());
  auto cut = models::decodeStartupRequest(R"({"hasDb":tr)");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(), "unexpected EOF");

  auto reply = models::decodeStartupResponse(R"({"result":{"bootArgs":"x","httpPort":6009}})"
                                             "\n");
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->Result.has_value());
  EXPECT_EQ(reply->Result->HTTPPort, 6009);
  // An error reply still decodes: the base fields carry the message and Result stays empty.
  auto failed = models::decodeStartupResponse(R"({"error":"webvirtcloud is not running","success":-1})");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->base.Error, "webvirtcloud is not running");
  EXPECT_FALSE(failed->Result.has_value());
}

TEST(RecordsTest, NumbersBeyondADoubleAreDecodingErrors) {
  // Exponents beyond the double range fail in every position tried, including inside an array and
  // where a string is expected, and the message quotes the number.
  for (const std::string number : {"1e999", "-1e999", "1e400"}) {
    auto request = models::decodeStartupRequest(R"({"hasVmInt":)" + number + "}");
    ASSERT_FALSE(request.has_value()) << number;
    EXPECT_EQ(request.error().text(), "invalid JSON: number overflow parsing '" + number + "'");
    EXPECT_FALSE(models::decodeStartupRequest("[" + number + "]").has_value()) << number;
    EXPECT_FALSE(models::decodeChildDaemonConnected(R"({"status":)" + number + "}").has_value()) << number;
    EXPECT_FALSE(models::decodeStartupResponse(R"({"result":{"httpPort":)" + number + "}}").has_value())
        << number;
  }
}

TEST(RecordsTest, PrettyIndentsSortsAndKeepsNumbers) {
  // Keys are sorted at every level with two-space indents, empty containers stay on one line, 1.50
  // keeps its zero, < is escaped, and a trailing newline in the input is accepted.
  auto pretty =
      models::indentSorted(R"({"result":{"version":"0.3.8","bootArgs":"a<b"},"n":1.50,"e":[],"o":{}})"
                           "\n");
  ASSERT_TRUE(pretty.has_value());
  EXPECT_EQ(
      *pretty,
      "{\n  \"e\": [],\n  \"n\": 1.50,\n  \"o\": {},\n  \"result\": {\n    \"bootArgs\": \"a\\u003cb\",\n"
      "    \"version\": \"0.3.8\"\n  }\n}");
  EXPECT_FALSE(models::indentSorted("not json").has_value());
  EXPECT_FALSE(models::indentSorted("").has_value());
}

TEST(RecordsTest, PrettyKeepsEveryNumberAsWritten) {
  // Each value, including -0, exponents and integers wider than 64 bits, must come out byte for
  // byte in all three places. The neighbouring string checks that digits inside strings are not
  // taken for numbers.
  for (const std::string number : {"-0", "1e3", "1.50", "1E+02", "-0.0", "123456789012345678901234567890",
                                   "0", "-9223372036854775808", "18446744073709551615", "2.5e-7"}) {
    // Strings with digits, quotes and escapes in front of it are not numbers.
    auto pretty = models::indentSorted(R"({"b":[)" + number + R"(,"-1 \"2\\",{"3":)" + number + R"(}],"a":)" +
                                       number + "}");
    ASSERT_TRUE(pretty.has_value()) << number;
    EXPECT_EQ(*pretty, "{\n  \"a\": " + number + ",\n  \"b\": [\n    " + number +
                           ",\n    \"-1 \\\"2\\\\\",\n    {\n      \"3\": " + number + "\n    }\n  ]\n}");
  }
}

TEST(RecordsTest, PrettyRefusesDeepNesting) {
  auto nested = [](const std::string& open, const std::string& close, std::size_t depth) {
    std::string json;
    for (std::size_t i = 0; i < depth; ++i)
      json += open;
    json += "1";
    for (std::size_t i = 0; i < depth; ++i)
      json += close;
    return json;
  };
  // Arrays and objects alike are allowed exactly 1000 levels; both 1001 and 200000 give the same
  // depth error instead of a result.
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
    auto deepest = models::indentSorted(nested(open, close, 1000));
    ASSERT_TRUE(deepest.has_value()) << open;
    // std::string(open, 1) is the first character of open, so the output must begin with the
    // bracket and an indented next line.
    EXPECT_TRUE(deepest->starts_with(std::string(open, 1) + "\n  ")) << open;
    for (std::size_t depth : {1001, 200000}) {
      auto deeper = models::indentSorted(nested(open, close, depth));
      ASSERT_FALSE(deeper.has_value()) << open << depth;
      EXPECT_EQ(deeper.error().text(), "JSON nested deeper than 1000 levels");
    }
  }
}

TEST(RouterTest, Answers) {
  http::Router router;
  auto ok = [](const http::Request&, http::Response& resp) -> boost::asio::awaitable<void> {
    resp.body = "ok";
    co_return;
  };
  router.Handle("GET", "/api/test/", ok);
  router.Handle("GET", "/api/korlan/running/", ok);
  router.Handle("POST", "/api/korlan/webvirtcloud/startup/", ok);
  struct Case {
    std::string method, path, query;
    unsigned status;
    std::string location, allow, body;
  };
  // Redirects keep the query, with 301 for GET and 307 for POST. Paths are cleaned and lower-cased
  // before matching. A wrong method gets 405 with an Allow list that adds OPTIONS, and OPTIONS *
  // lists every registered method. A missing slash is redirected only when a route exists for that
  // method.
  const std::vector<Case> cases = {
      {"GET", "/api/test/", "", 200, "", "", "ok"},
      {"GET", "/api/test", "", 301, "/api/test/", "", "<a href=\"/api/test/\">Moved Permanently</a>.\n\n"},
      {"GET", "/api/test", "a=1", 301, "/api/test/?a=1", "",
       "<a href=\"/api/test/?a=1\">Moved Permanently</a>.\n\n"},
      {"POST", "/api/korlan/webvirtcloud/startup", "", 307, "/api/korlan/webvirtcloud/startup/", "", ""},
      {"GET", "/API//Test/", "", 301, "/api/test/", "", "<a href=\"/api/test/\">Moved Permanently</a>.\n\n"},
      {"GET", "/api/./korlan/../test", "", 301, "/api/test/", "",
       "<a href=\"/api/test/\">Moved Permanently</a>.\n\n"},
      {"POST", "/api/korlan/running/", "", 405, "", "GET, OPTIONS", "Method Not Allowed\n"},
      {"GET", "/api/korlan/webvirtcloud/startup/", "", 405, "", "OPTIONS, POST", "Method Not Allowed\n"},
      {"PUT", "/api/test/", "", 405, "", "GET, OPTIONS", "Method Not Allowed\n"},
      {"OPTIONS", "/api/test/", "", 200, "", "GET, OPTIONS", ""},
      {"OPTIONS", "*", "", 200, "", "GET, OPTIONS, POST", ""},
      {"GET", "/", "", 404, "", "", "404 page not found\n"},
      {"GET", "/api/unknown/", "", 404, "", "", "404 page not found\n"},
      {"PUT", "/api/test", "", 404, "", "", "404 page not found\n"},  // no PUT routes: no redirect
      {"OPTIONS", "/nowhere", "", 404, "", "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    testing::runLoop([&](boost::asio::any_io_executor) -> boost::asio::awaitable<void> {
      http::Request req;
      req.method = c.method;
      req.path = c.path;
      req.rawQuery = c.query;
      http::Response resp;
      co_await router.ServeHTTP(req, resp);
      const std::string what = c.method + " " + c.path;
      EXPECT_EQ(resp.status, c.status) << what;
      EXPECT_EQ(resp.header("Location"), c.location) << what;
      EXPECT_EQ(resp.header("Allow"), c.allow) << what;
      EXPECT_EQ(resp.body, c.body) << what;
    });
  }
  // cleanPath adds a leading slash, collapses repeated slashes, resolves . and .., keeps a
  // trailing slash and never climbs above the root.
  EXPECT_EQ(http::cleanPath("//a/./b/../c/"), "/a/c/");
  EXPECT_EQ(http::cleanPath("a/b"), "/a/b");
  EXPECT_EQ(http::cleanPath("/.."), "/");
}

}  // namespace
}  // namespace korlan
