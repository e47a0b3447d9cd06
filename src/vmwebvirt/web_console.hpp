// The web console's provisioning: its local settings for a public port, its
// database, the settings directory's owner, and a supervisor restart.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "utils/error.hpp"

namespace korlan::vmwebvirt {

struct WebConsole {
  std::string dbconfig;                          // the settings package; db.sqlite3 lives in it
  std::chrono::milliseconds restartPause{5000};  // between the batch and the restart
};

// The settings file for a port: 92 bytes for 6009.
std::string localSettings(long long port);

// Whether the database has content; an empty file counts as none.
bool hasDatabase(const std::string& dbconfig);

// Writes the settings and prepares the database; with a database present it
// does nothing unless forced. Fails only when the directory is missing or a
// file cannot be written: the commands' results are the console's business.
boost::asio::awaitable<utils::Status> StartupWeb(long long port, bool force, const WebConsole& console);

}  // namespace korlan::vmwebvirt
