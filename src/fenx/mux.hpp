// The multiplexer's configuration and its check.
#pragma once

#include <chrono>
#include <cstdint>

#include "utils/error.hpp"

namespace korlan::fenx {

using Duration = std::chrono::nanoseconds;

struct Config {
  Duration KeepAliveInterval;     // spacing of keep-alive probes
  Duration KeepAliveTimeout;      // silence before the session closes; longest wait to queue ACK/PAUSE/RESUME
  std::int64_t MaxFrameSize;      // largest PSH payload this side sends
  std::int64_t MaxReceiveBuffer;  // the session's budget of received, unread stream data
  bool EnableStreamBuffer;        // per-stream PAUSE/RESUME, ACKs to NOPs, ACK-driven probing
  std::int64_t MaxStreamBuffer;   // unread bytes of one stream before PAUSE; first demand estimate
  Duration BoostTimeout;          // how long a stream may hold more than its estimate
  Duration MaxIdleTimeout;        // close after so long without activity; 0: never
};

// What Server and Client use when given no configuration.
Config DefaultConfig();

// The one configuration both ends of this program use.
const Config& SharedConfig();

utils::Status VerifyConfig(const Config& c);

}  // namespace korlan::fenx
