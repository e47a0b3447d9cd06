// The registration reply a child daemon gets from the host daemon.
#pragma once

#include <string>

#include "utils/error.hpp"

namespace korlan::models {

struct ChildDaemonConnected {
  std::string Status;  // "status", left out when empty; the daemon sends "Ok"
};

// Compact JSON: {"status":"Ok"}.
std::string encode(const ChildDaemonConnected& v);
utils::Result<ChildDaemonConnected> decodeChildDaemonConnected(std::string_view json);

}  // namespace korlan::models
