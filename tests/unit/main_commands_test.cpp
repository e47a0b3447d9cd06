/*
 * Tests normalizeArgs, which turns single-dash long flags into the double-dash form. Values,
 * double-dash flags and short or unknown flags are left unchanged.
 */
#include <gtest/gtest.h>

#include "main/commands.hpp"

namespace korlan::main {
namespace {

TEST(CommandLineTest, SingleDashLongFlagsBecomeDoubleDash) {
  using V = std::vector<std::string>;
  EXPECT_EQ(normalizeArgs({"korlan", "runningStatus", "-pretty", "-sock", "/x"}),
            (V{"korlan", "runningStatus", "--pretty", "--sock", "/x"}));
  EXPECT_EQ(normalizeArgs({"korlan", "get", "-url=api/test/"}), (V{"korlan", "get", "--url=api/test/"}));
  // "-1" follows --httpPort as its value, so it is not read as a flag.
  EXPECT_EQ(normalizeArgs({"korlan", "setupWebServer", "--httpPort", "-1"}),
            (V{"korlan", "setupWebServer", "--httpPort", "-1"}))
      << "values and double-dash flags stay as they are";
  // -h and -unknown stay as they are, so only known long flags get the second dash.
  EXPECT_EQ(normalizeArgs({"korlan", "get", "-h", "-unknown"}), (V{"korlan", "get", "-h", "-unknown"}));
  // After "--", nothing is rewritten.
  EXPECT_EQ(normalizeArgs({"korlan", "get", "--", "-url"}), (V{"korlan", "get", "--", "-url"}));
}

}  // namespace
}  // namespace korlan::main
