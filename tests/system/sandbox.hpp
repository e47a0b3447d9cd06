// Every system test runs in private mount and network namespaces, with a
// fresh tmpfs over /run, so the daemon's fixed paths never touch the host.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace korlan::testing {

inline const std::string kKorlan = KORLAN_BINARY;
inline const std::string kSocket = "/var/run/korlan/daemon.sock";

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace korlan::testing
