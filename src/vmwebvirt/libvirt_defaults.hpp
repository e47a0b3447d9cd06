// libvirt's default storage pool and networks, made when missing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace korlan::vmwebvirt {

// The definition files, byte for byte (229 and 147 bytes).
extern const std::string_view kNetDefaultXmlText;
extern const std::string_view kNetBr0XmlText;

struct LibvirtFiles {
  std::string netDefault;  // where the definitions are written
  std::string netBr0;
};

// Whether libvirtd runs: "systemctl is-active libvirtd" says "active".
boost::asio::awaitable<bool> libvirtdActive();

// Whether libvirt has an object: its info query (e.g. "virsh pool-info
// default") succeeds and says "UUID".
boost::asio::awaitable<bool> libvirtHas(std::string query);

// Where the default pool keeps its disk images.
inline constexpr std::string_view kPoolTarget = "/var/lib/libvirt/images";

// Each makes what is missing; failures are left for the next call. True when
// it was there or its commands succeeded. The pool's directory is made first
// (mode 0711): libvirt will not start a directory pool whose directory is
// missing.
boost::asio::awaitable<bool> VirshDefaultPool(std::string_view target = kPoolTarget);
boost::asio::awaitable<bool> VirshDefaultNet(const LibvirtFiles& files);

// Writes `content` as a new file with mode 0600, whatever was at the path.
utils::Status writeNewFile(const std::string& path, std::string_view content);

}  // namespace korlan::vmwebvirt
