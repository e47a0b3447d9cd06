/*
 * Sets up the web console in its dbconfig directory: writes its settings files, runs the
 * management commands in one shell and restarts supervisor. A console with a non-empty database is
 * left as it is unless forced, and hasDatabase lets the caller make the same check beforehand.
 */
#include "vmwebvirt/web_console.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "utils/batch_command.hpp"
#include "utils/file.hpp"
#include "utils/sleep.hpp"
#include "vmwebvirt/debug.hpp"

namespace korlan::vmwebvirt {

namespace asio = boost::asio;

// The same port goes to both public-port settings; e.g. 6080 gives WS_PUBLIC_PORT=6080 and
// SOCKETIO_PUBLIC_PORT=6080.
std::string localSettings(long long port) {
  return fmt::format(
      "WS_PUBLIC_PORT={}\nSOCKETIO_PUBLIC_PORT={}\nINSTANCE_NIC_DEFAULT_TYPE='virtio'\nDEBUG=True\n", port,
      port);
}

namespace {

// The database's size; 0 when there is none.
long long databaseSize(const std::string& dbconfig) {
  struct stat st {};
  // A missing file and an empty one both read as 0, so both count as no database.
  return ::stat((dbconfig + "/db.sqlite3").c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

}  // namespace

bool hasDatabase(const std::string& dbconfig) {
  return databaseSize(dbconfig) > 0;
}

asio::awaitable<utils::Status> StartupWeb(long long port, bool force, const WebConsole& console) {
  struct stat st {};
  // The dbconfig directory itself must exist; the files inside it are created.
  if (::stat(console.dbconfig.c_str(), &st) != 0)
    co_return utils::fail(utils::pathError("stat", console.dbconfig));
  const long long dbSize = databaseSize(console.dbconfig);
  const bool hasDb = dbSize > 0;
  if (hasDb) {
    log().Debugln("db file size=", dbSize);
    if (!force) co_return utils::Status{};
  }
  // Truncated and rewritten; a new file gets mode 0755 (under the umask).
  constexpr int kRewrite = O_CREAT | O_TRUNC;
  if (auto w = utils::writeFile(console.dbconfig + "/__init__.py", "\n", kRewrite, 0755); !w) co_return w;
  auto settings =
      utils::writeFile(console.dbconfig + "/local_settings.py", localSettings(port), kRewrite, 0755);
  if (!settings) co_return settings;

  // One shell: the directory and the environment hold for the management
  // commands; a failing management command stops the batch before chown.
  std::vector<std::string> cmds = {"cd /srv/webvirtcloud", "source venv/bin/activate", "set -e"};
  // makemigrations runs only for a new database; migrate runs either way.
  if (!hasDb) cmds.emplace_back("python manage.py makemigrations");
  cmds.emplace_back("python manage.py migrate");
  cmds.emplace_back("python manage.py default_host");
  cmds.emplace_back("chown -R www-data:www-data /srv/webvirtcloud/dbconfig");
  (void)co_await utils::BatchRun(std::move(cmds), 30);

  // The batch's result is ignored: once the files are written, the call reports success whatever
  // the commands did.
  co_await utils::sleepFor(console.restartPause);
  std::vector<std::string> restart = {"/etc/init.d/supervisor restart"};
  (void)co_await utils::BatchRun(std::move(restart), 10);
  co_return utils::Status{};
}

}  // namespace korlan::vmwebvirt
