/*
 * Reads host facts from files and a docker listing. Each public reader pairs with a pure parser:
 * GrubRunningCommand and readVfioArgs read a whole file and pass its text to bootArgsOf and
 * vfioArgsOf. getWebVirtCloudPort runs a docker listing and passes its output to publishedPortOf.
 * File errors become results, except for the VFIO options, where any failure gives an empty
 * string.
 */
#include "daemon/host_facts.hpp"

#include <re2/re2.h>

#include <fstream>
#include <sstream>

#include "daemon/route.hpp"
#include "utils/batch_command.hpp"
#include "utils/file.hpp"

namespace korlan::daemon {

namespace {

// Reads the whole file in binary mode; a file that cannot be opened fails with pathError("open",
// path).
utils::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return utils::fail(utils::pathError("open", path));
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

utils::Result<std::string> bootArgsOf(std::string_view cmdline) {
  // Static, so the pattern is compiled once; the leading \s+ needs at least one whitespace
  // character before "root=".
  static const RE2 root(R"(\s+root=PARTUUID=\w{8}-\w{4}-\w{4}-\w{4}-\w{12}\s+rootwait\s+noinitrd)");
  re2::StringPiece match;
  if (!root.Match(re2::StringPiece(cmdline.data(), cmdline.size()), 0, cmdline.size(), RE2::UNANCHORED,
                  &match, 1)) {
    return utils::fail(utils::Error::message("regex not matched"));
  }
  // The arguments start right after the match's last byte, "noinitrd".
  std::string_view rest =
      cmdline.substr(static_cast<std::size_t>(match.data() - cmdline.data()) + match.size());
  // Drops a single trailing newline; spaces are then trimmed at both ends, so " quiet splash \n"
  // gives "quiet splash", and nothing after the match gives an empty string.
  if (rest.ends_with('\n')) rest.remove_suffix(1);  // one only
  const auto first = rest.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::string();
  return std::string(rest.substr(first, rest.find_last_not_of(' ') - first + 1));
}

utils::Result<std::string> GrubRunningCommand(const std::string& path) {
  auto content = readFile(path);
  if (!content) return utils::fail(content.error());
  return bootArgsOf(*content);
}

// Trims line feeds at both ends, then drops a leading "vfio-pci " (nine characters): "\nvfio-pci
// ids=a\n" gives "ids=a". Content made only of line feeds gives an empty string.
std::string vfioArgsOf(std::string_view content) {
  const auto first = content.find_first_not_of('\n');
  if (first == std::string_view::npos) return {};
  content = content.substr(first, content.find_last_not_of('\n') - first + 1);
  if (content.starts_with("vfio-pci ")) content.remove_prefix(9);
  return std::string(content);
}

std::string readVfioArgs(const std::string& path) {
  auto content = readFile(path);
  return content ? vfioArgsOf(*content) : std::string();
}

utils::Result<long long> publishedPortOf(std::string_view dockerPorts) {
  static const RE2 published(R"(0\.0\.0\.0:(\d+))");
  std::string digits;
  if (!RE2::PartialMatch(re2::StringPiece(dockerPorts.data(), dockerPorts.size()), published, &digits)) {
    return utils::fail(utils::Error::message("not found"));
  }
  // parseInt64 still rejects a run of digits too long for a long long.
  return parseInt64(digits);
}

boost::asio::awaitable<utils::Result<long long>> getWebVirtCloudPort() {
  std::vector<std::string> cmds = {"docker ps --all -f 'name=webvirtcloud' --format '{{.Ports}}'"};
  auto ps = co_await utils::BatchOutput(std::move(cmds), 10);
  // A failed command fails the lookup with its status error, before any parsing.
  if (!ps.status) co_return utils::fail(ps.status.error());
  co_return publishedPortOf(ps.output);
}

}  // namespace korlan::daemon
