// The program's fixed paths, defined once. Components take the paths they use
// as arguments, so tests can point them elsewhere; the binary uses these.
#pragma once

#include <string_view>

namespace korlan::utils {

inline constexpr std::string_view kDaemonSocket = "/var/run/korlan/daemon.sock";
inline constexpr std::string_view kDaemonSocketDir = "/var/run/korlan";
// Who may register children or drive the API: root and its group.
inline constexpr unsigned kDaemonSocketMode = 0660;

// Host facts the daemon reports.
inline constexpr std::string_view kProcCmdline = "/proc/cmdline";
inline constexpr std::string_view kVfioPciOptions = "/etc/modules.d/vfio-pci";

// Where the container sees the daemon socket.
inline constexpr std::string_view kContainerDaemonSocket = "/srv/korlan/daemon.sock";

// The container's devices, web console and libvirt definitions.
inline constexpr std::string_view kKvmDevice = "/dev/kvm";
inline constexpr std::string_view kVfioDevice = "/dev/vfio/vfio";
inline constexpr std::string_view kConsoleDbconfig = "/srv/webvirtcloud/dbconfig";
inline constexpr std::string_view kNetDefaultXml = "/tmp/net-default.xml";
inline constexpr std::string_view kNetBr0Xml = "/tmp/net-br0.xml";

}  // namespace korlan::utils
