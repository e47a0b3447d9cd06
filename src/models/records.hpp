// The records of the daemon's API. Keys are written in field order and a
// field holding its zero value is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace korlan::models {

// The envelope at the top of every reply.
struct JSONResponse {
  std::string Error;         // "error": empty on success
  std::string Scope;         // "scope": set by no route
  std::int64_t Success = 0;  // "success": -1 on error
};

// The error reply of the JSON routes.
struct NormalResponse {
  JSONResponse base;
  std::string Detail;  // "detail": set by no route
};

struct RunningStatusResult {
  std::string BootArgs;             // "bootArgs"
  std::string Version;              // "version"
  std::string VfioArgs;             // "vfioArgs"
  bool WebvirtcloudOnline = false;  // "webvirtcloudOnline"
};

struct RunningStatusResponse {
  JSONResponse base;
  std::optional<RunningStatusResult> Result;  // "result"
};

struct WebvirtcloudStartupRequest {
  bool HasBridge = false;  // "hasBridge"
  bool HasDb = false;      // "hasDb"
  bool HasVirt = false;    // "hasVirt"
  bool HasVMInt = false;   // "hasVmInt"
};

// The web console's port when the container's published one cannot be found.
inline constexpr std::int64_t kDefaultWebPort = 6009;

struct WebvirtcloudStartupResult {
  std::string BootArgs;       // "bootArgs"
  std::int64_t HTTPPort = 0;  // "httpPort"
  std::string VfioArgs;       // "vfioArgs"
};

struct WebvirtcloudStartupResponse {
  JSONResponse base;
  std::optional<WebvirtcloudStartupResult> Result;  // "result"
};

// The registration reply a child daemon gets from the host daemon.
struct ChildDaemonConnected {
  std::string Status;  // "status": the daemon sends "Ok"
};

std::string encode(const ChildDaemonConnected& v);
std::string encode(const NormalResponse& v);
std::string encode(const RunningStatusResponse& v);
std::string encode(const WebvirtcloudStartupRequest& v);
std::string encode(const WebvirtcloudStartupResponse& v);

// The first JSON value of `json`, as the record. Keys match without regard to
// case; unknown keys are ignored; an empty text is "EOF".
utils::Result<ChildDaemonConnected> decodeChildDaemonConnected(std::string_view json);
utils::Result<WebvirtcloudStartupRequest> decodeStartupRequest(std::string_view json);
utils::Result<WebvirtcloudStartupResponse> decodeStartupResponse(std::string_view json);

}  // namespace korlan::models
