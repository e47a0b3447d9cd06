// virshDefault against a real libvirt: Debian's libvirtd (with dnsmasq and
// iptables for the NAT network) runs in a sandbox of its own, as it would in
// the web console's container, with private /run, /var, /etc/libvirt and
// sysfs. Real: libvirtd, virsh, dnsmasq, iptables. A stand-in: systemctl,
// since no systemd runs there (the real one cannot answer is-active then);
// ours starts and reports on the real libvirtd.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/process.hpp"
#include "system/real_sandbox.hpp"
#include "system/sandbox.hpp"

namespace korlan::testing {
namespace {

// libvirtd refuses to start without the user it runs guests as, and logs to
// /var/log/libvirt: both are what its system package would provide. The
// fresh sysfs shows libvirt this network namespace's links.
const std::string kLibvirtSetup = R"SH(
mount -t sysfs sysfs /sys
mkdir -p /run/etc /run/bin /var/log/libvirt
cp -a /etc/libvirt /run/etc/libvirt
mount --bind /run/etc/libvirt /etc/libvirt
cp /etc/passwd /etc/group /run/etc/
getent passwd libvirt-qemu >/dev/null ||
  echo 'libvirt-qemu:x:64055:64055:Libvirt Qemu:/var/lib/libvirt:/usr/sbin/nologin' >> /run/etc/passwd
getent group libvirt-qemu >/dev/null || echo 'libvirt-qemu:x:64055:' >> /run/etc/group
mount --bind /run/etc/passwd /etc/passwd
mount --bind /run/etc/group /etc/group
rm -rf /var/lib/libvirt/images
cat > /run/bin/systemctl <<'EOF'
#!/bin/sh
# Stands in for systemd: starts the real libvirtd and says whether it runs.
running() { [ -s /run/libvirtd.pid ] && kill -0 "$(cat /run/libvirtd.pid)" 2>/dev/null; }
case "$1 $2" in
  "is-active libvirtd") if running; then echo active; else echo inactive; exit 3; fi ;;
  "start libvirtd"|"restart libvirtd")
    running || libvirtd --daemon --pid-file /run/libvirtd.pid || exit 1
    for _ in $(seq 100); do virsh -q uri >/dev/null 2>&1 && exit 0; sleep 0.1; done
    exit 1 ;;
  *) echo "systemctl stand-in: $* is not known here" >&2; exit 1 ;;
esac
EOF
chmod 755 /run/bin/systemctl
)SH";

// What virsh reports, with the definition files' times: a second run that
// changes nothing leaves all of it as it was.
const std::string kState = R"SH(
virsh pool-info default && virsh pool-dumpxml default | grep -E '<path>|<permissions>|<mode>|<owner>'
virsh net-info default && virsh net-info br0
ls -l --time-style=full-iso /etc/libvirt/storage /etc/libvirt/qemu/networks /tmp
)SH";

class RealLibvirtTest : public SandboxTest {
 protected:
  void SetUp() override {
    if (auto why = RealSandbox::unavailable({"libvirtd", "virsh", "dnsmasq", "iptables"})) {
      GTEST_SKIP() << "no real libvirt: " << *why;
    }
    SandboxTest::SetUp();
    sandbox_.emplace(kLibvirtSetup);
    ASSERT_TRUE(sandbox_->ready()) << sandbox_->output();
  }

  void TearDown() override {
    if (sandbox_) {
      sandbox_.reset();  // libvirtd and dnsmasq leave with the namespace
      SandboxTest::TearDown();
    }
  }

  RunResult inside(const std::string& script) const {
    return sandbox_->run("PATH=/run/bin:$PATH\n" + script);
  }

  std::optional<RealSandbox> sandbox_;
};

std::string field(const std::string& info, const std::string& name) {
  std::smatch m;
  if (std::regex_search(info, m, std::regex("(^|\n)" + name + ": *([^\n]*)"))) return m[2];
  return {};
}

TEST_F(RealLibvirtTest, VirshDefaultMakesThePoolAndNetworksOnce) {
  std::filesystem::copy_file(kKorlan, sandbox_->path("/run/bin/korlan"));
  ASSERT_EQ(inside("systemctl start libvirtd").status, 0)
      << inside("cat /var/log/libvirt/libvirtd.log").output;
  ASSERT_NE(inside("test -e /var/lib/libvirt/images").status, 0)
      << "a fresh container has no images directory";

  auto first = inside("korlan virshDefault");
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(first.output, "");

  // As virsh itself reports: defined, started and marked for autostart.
  auto pool = inside("virsh pool-info default").output;
  EXPECT_EQ(field(pool, "State"), "running") << pool;
  EXPECT_EQ(field(pool, "Persistent"), "yes") << pool;
  EXPECT_EQ(field(pool, "Autostart"), "yes") << pool;
  EXPECT_NE(inside("virsh pool-dumpxml default").output.find("<path>/var/lib/libvirt/images</path>"),
            std::string::npos);
  EXPECT_EQ(inside("stat -c '%a %U' /var/lib/libvirt/images").output, "711 root\n");
  for (const std::string net : {"default", "br0"}) {
    auto info = inside("virsh net-info " + net).output;
    EXPECT_EQ(field(info, "Active"), "yes") << info;
    EXPECT_EQ(field(info, "Persistent"), "yes") << info;
    EXPECT_EQ(field(info, "Autostart"), "yes") << info;
  }

  // The files were taken as written: what libvirt keeps is what they say.
  auto nat = inside("virsh net-dumpxml default").output;
  for (const std::string part : {"<bridge name='virbr0'", "<forward mode='nat'>",
                                 "<ip address='192.168.122.1' netmask='255.255.255.0'>",
                                 "<range start='192.168.122.2' end='192.168.122.254'/>"}) {
    EXPECT_NE(nat.find(part), std::string::npos) << part << "\n" << nat;
  }
  auto bridged = inside("virsh net-dumpxml br0").output;
  for (const std::string part : {"<uuid>df599c29-b09f-4871-b3a1-1b08dbe8d117</uuid>",
                                 "<forward mode='bridge'/>", "<bridge name='br-vmf'/>"}) {
    EXPECT_NE(bridged.find(part), std::string::npos) << part << "\n" << bridged;
  }
  EXPECT_NE(inside("ip -o addr show virbr0").output.find("inet 192.168.122.1/24"), std::string::npos);
  EXPECT_EQ(inside("pgrep -x dnsmasq >/dev/null").status, 0) << "the NAT network's DHCP server runs";

  // A second run changes nothing.
  const auto before = inside(kState);
  ASSERT_EQ(before.status, 0) << before.output;
  auto second = inside("korlan virshDefault");
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(inside(kState).output, before.output);
}

}  // namespace
}  // namespace korlan::testing
