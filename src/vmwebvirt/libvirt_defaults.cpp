#include "vmwebvirt/libvirt_defaults.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "utils/batch_command.hpp"
#include "utils/file.hpp"

namespace korlan::vmwebvirt {

namespace asio = boost::asio;

const std::string_view kNetDefaultXmlText =
    "\n"
    "<network>\n"
    "  <name>default</name>\n"
    "  <bridge name='virbr0'/>\n"
    "  <forward/>\n"
    "  <ip address='192.168.122.1' netmask='255.255.255.0'>\n"
    "    <dhcp>\n"
    "      <range start='192.168.122.2' end='192.168.122.254'/>\n"
    "    </dhcp>\n"
    "  </ip>\n"
    "</network>\n";

const std::string_view kNetBr0XmlText =
    "\n"
    "<network>\n"
    "  <name>br0</name>\n"
    "  <uuid>df599c29-b09f-4871-b3a1-1b08dbe8d117</uuid>\n"
    "  <forward mode='bridge'/>\n"
    "  <bridge name='br-vmf'/>\n"
    "</network>\n"
    "\n";

asio::awaitable<bool> libvirtHas(std::string query) {
  std::vector<std::string> cmds = {std::move(query)};
  auto info = co_await utils::BatchOutput(std::move(cmds), 10);
  co_return info.status.has_value() && info.output.find("UUID") != std::string::npos;
}

namespace {

asio::awaitable<bool> defineNetwork(std::string name, const std::string& file, std::string_view xml) {
  bool there = co_await libvirtHas("virsh net-info " + name);
  if (there) co_return true;
  (void)writeNewFile(file, xml);  // a failed write makes the define fail, which the next call retries
  std::vector<std::string> cmds = {"virsh net-define " + file, "virsh net-start " + name,
                                   "virsh net-autostart " + name};
  auto st = co_await utils::BatchRun(std::move(cmds), 30);
  co_return st.has_value();
}

}  // namespace

utils::Status writeNewFile(const std::string& path, std::string_view content) {
  // /tmp is everyone's: never follow or reuse what another user left there.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return utils::fail(utils::pathError("remove", path));
  }
  return utils::writeFile(path, content, O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

asio::awaitable<bool> libvirtdActive() {
  std::vector<std::string> cmds = {"systemctl is-active libvirtd"};
  auto state = co_await utils::BatchOutput(std::move(cmds), 10);
  co_return state.status.has_value() && state.output.starts_with("active");
}

asio::awaitable<bool> VirshDefaultPool(std::string_view target) {
  bool there = co_await libvirtHas("virsh pool-info default");
  if (there) co_return true;
  // Root's, and passable for the users libvirt runs guests as (what libvirt's
  // own pool build makes). One that is there already is the operator's: left
  // alone. A failure here shows as pool-start's.
  std::error_code ec;
  if (std::filesystem::create_directories(target, ec)) {
    std::filesystem::permissions(target, std::filesystem::perms(0711), ec);
  }
  // Without "set -e": every step runs whatever the earlier ones did.
  std::vector<std::string> cmds = {
      fmt::format("virsh pool-define-as --name default --type dir --target {}", target),
      "virsh pool-autostart default", "virsh pool-start default"};
  auto st = co_await utils::BatchRun(std::move(cmds), 30);
  co_return st.has_value();
}

asio::awaitable<bool> VirshDefaultNet(const LibvirtFiles& files) {
  const bool def = co_await defineNetwork("default", files.netDefault, kNetDefaultXmlText);
  const bool br0 = co_await defineNetwork("br0", files.netBr0, kNetBr0XmlText);
  co_return def&& br0;
}

}  // namespace korlan::vmwebvirt
