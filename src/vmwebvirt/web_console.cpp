#include "vmwebvirt/web_console.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "utils/batch_command.hpp"
#include "vmwebvirt/debug.hpp"

namespace korlan::vmwebvirt {

namespace asio = boost::asio;

namespace {

utils::Error osError(const std::string& op, const std::string& path) {
  return utils::Error(utils::ErrorCode(errno, boost::system::system_category()),
                      fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

// Truncates and rewrites; a new file gets mode 0755 (under the umask).
utils::Status writeFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return utils::fail(osError("open", path));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = osError("write", path);
      ::close(fd);
      return utils::fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

std::string localSettings(long long port) {
  return fmt::format(
      "WS_PUBLIC_PORT={}\nSOCKETIO_PUBLIC_PORT={}\nINSTANCE_NIC_DEFAULT_TYPE='virtio'\nDEBUG=True\n", port,
      port);
}

bool hasDatabase(const std::string& dbconfig) {
  struct stat st {};
  return ::stat((dbconfig + "/db.sqlite3").c_str(), &st) == 0 && st.st_size > 0;
}

asio::awaitable<utils::Status> StartupWeb(long long port, bool force, const WebConsole& console) {
  struct stat st {};
  if (::stat(console.dbconfig.c_str(), &st) != 0) co_return utils::fail(osError("stat", console.dbconfig));
  const bool hasDb = hasDatabase(console.dbconfig);
  if (hasDb) {
    struct stat db {};
    ::stat((console.dbconfig + "/db.sqlite3").c_str(), &db);
    log().Debugln("db file size=", static_cast<long long>(db.st_size));
    if (!force) co_return utils::Status{};
  }
  if (auto w = writeFile(console.dbconfig + "/__init__.py", "\n"); !w) co_return w;
  if (auto w = writeFile(console.dbconfig + "/local_settings.py", localSettings(port)); !w) co_return w;

  // One shell: the directory and the environment hold for the management
  // commands; a failing management command stops the batch before chown.
  std::vector<std::string> cmds = {"cd /srv/webvirtcloud", "source venv/bin/activate", "set -e"};
  if (!hasDb) cmds.emplace_back("python manage.py makemigrations");
  cmds.emplace_back("python manage.py migrate");
  cmds.emplace_back("python manage.py default_host");
  cmds.emplace_back("chown -R www-data:www-data /srv/webvirtcloud/dbconfig");
  (void)co_await utils::BatchRun(std::move(cmds), 30);

  asio::steady_timer pause(co_await asio::this_coro::executor, console.restartPause);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  std::vector<std::string> restart = {"/etc/init.d/supervisor restart"};
  (void)co_await utils::BatchRun(std::move(restart), 10);
  co_return utils::Status{};
}

}  // namespace korlan::vmwebvirt
