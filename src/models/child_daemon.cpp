/*
 * Converts the registration reply to and from JSON: the encoder leaves out an empty status, and
 * the decoder takes any object and reads status only when it is present.
 */
#include "models/child_daemon.hpp"

#include <nlohmann/json.hpp>

namespace korlan::models {

std::string encode(const ChildDaemonConnected& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!v.Status.empty()) j["status"] = v.Status;
  return j.dump();
}

utils::Result<ChildDaemonConnected> decodeChildDaemonConnected(std::string_view json) {
  // Parsing without exceptions marks bad syntax as a discarded value.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return utils::fail(utils::Error::message("invalid JSON reply"));
  ChildDaemonConnected out;
  if (auto it = j.find("status"); it != j.end()) {
    if (!it->is_string()) return utils::fail(utils::Error::message("status is not a string"));
    out.Status = it->get<std::string>();
  }
  return out;
}

}  // namespace korlan::models
