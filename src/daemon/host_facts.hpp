// What the daemon knows about its host: the kernel arguments after the root
// partition's, the VFIO PCI module's options, and the host port the web
// console's container publishes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace korlan::daemon {

// The arguments that follow "root=PARTUUID=<uuid> rootwait noinitrd" in a
// kernel command line: "regex not matched" when they are not there.
utils::Result<std::string> bootArgsOf(std::string_view cmdline);
utils::Result<std::string> GrubRunningCommand(const std::string& path);

// The module's options, without "vfio-pci " in front; empty when unreadable.
std::string vfioArgsOf(std::string_view content);
std::string readVfioArgs(const std::string& path);

// The first port the container publishes on 0.0.0.0, from docker's listing;
// "not found" when there is none.
utils::Result<long long> publishedPortOf(std::string_view dockerPorts);
boost::asio::awaitable<utils::Result<long long>> getWebVirtCloudPort();

}  // namespace korlan::daemon
