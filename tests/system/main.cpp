// Puts the test process into its own mount and network namespaces before any
// test runs, so it can be started by hand or by CTest alike.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "system/sandbox.hpp"

namespace korlan::testing {

void SandboxTest::SetUp() {
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << "mount a private /run";
}

void SandboxTest::TearDown() {
  ::umount2("/run", MNT_DETACH);
}

}  // namespace korlan::testing

int main(int argc, char** argv) {
  // Load tests hold thousands of connections: take every descriptor we may.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  if (std::getenv("KORLAN_SANDBOXED") == nullptr) {
    setenv("KORLAN_SANDBOXED", "1", 1);
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--mount"),
                               const_cast<char*>("--net"),   const_cast<char*>("--propagation"),
                               const_cast<char*>("private"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i)
      args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    std::perror("unshare (the system tests need root for their namespaces)");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
