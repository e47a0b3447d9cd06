// What an operator runs and reads: the version, readiness and socket
// activation under a stand-in for the service manager, the access log and
// the metrics.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "system/sandbox.hpp"
#include "version.hpp"

namespace korlan::testing {
namespace {

TEST(VersionTest, BothSpellingsPrintTheOneVersion) {
  for (const char* spelling : {"--version", "version"}) {
    auto r = run({kKorlan, spelling});
    EXPECT_EQ(r.status, 0) << spelling;
    EXPECT_EQ(r.output, "korlan " KORLAN_VERSION "\n") << spelling;
  }
}

}  // namespace
}  // namespace korlan::testing
