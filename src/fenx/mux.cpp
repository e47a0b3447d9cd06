/*
 * Provides two preset multiplexer configurations and a check that rejects unusable ones.
 * DefaultConfig builds a new value on each call, while SharedConfig hands out one function-local
 * instance that is built on first use.
 */
#include "fenx/mux.hpp"

namespace korlan::fenx {

using namespace std::chrono_literals;

Config DefaultConfig() {
  return Config{
      .KeepAliveInterval = 2500ms,
      .KeepAliveTimeout = 7500ms,
      .MaxFrameSize = 32768,
      .MaxReceiveBuffer = 4194304,
      .EnableStreamBuffer = true,
      .MaxStreamBuffer = 1638400,
      .BoostTimeout = 10s,
      .MaxIdleTimeout = 0s,
  };
}

const Config& SharedConfig() {
  // Built once and thread-safe by the language rules for function statics; its timeout is six
  // keep-alive intervals, against three in the default.
  static const Config shared{
      .KeepAliveInterval = 6s,
      .KeepAliveTimeout = 36s,
      .MaxFrameSize = 32768,
      .MaxReceiveBuffer = 2097152,
      .EnableStreamBuffer = true,
      .MaxStreamBuffer = 524288,
      .BoostTimeout = 6s,
      .MaxIdleTimeout = 0s,
  };
  return shared;
}

// Checks run in order and the first failure is returned. The 65535 cap matches the 16-bit length
// field of a frame.
utils::Status VerifyConfig(const Config& c) {
  auto invalid = [](const char* text) { return utils::fail(utils::Error::message(text)); };
  if (c.KeepAliveInterval <= Duration::zero()) return invalid("keep-alive interval must be positive");
  if (c.MaxFrameSize <= 0) return invalid("max frame size must be positive");
  if (c.MaxFrameSize > 65535) return invalid("max frame size must not be larger than 65535");
  if (c.MaxReceiveBuffer <= 0) return invalid("max receive buffer must be positive");
  if (c.EnableStreamBuffer && c.MaxStreamBuffer <= 0)
    return invalid("max stream receive buffer must be positive");
  return {};
}

}  // namespace korlan::fenx
