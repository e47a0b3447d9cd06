// The multiplexer's wire format: an 8-byte little-endian header and a
// payload. Both ends must agree on it byte for byte.
//
//   offset 0  ver   (1)        offset 2  length (2, payload bytes)
//   offset 1  cmd   (1)        offset 4  sid    (4, stream id or probe serial)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "utils/error.hpp"

namespace korlan::fenx {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxPayload = 65535;

enum Cmd : std::uint8_t {
  cmdSYN = 0,     // open a stream
  cmdFIN = 1,     // the sender's side of the stream has ended
  cmdPSH = 2,     // stream data; the only command with a payload
  cmdNOP = 3,     // keep-alive probe, sid = probe serial
  cmdACK = 4,     // answer to a NOP, same serial
  cmdPAUSE = 5,   // stop writing this stream until RESUME
  cmdRESUME = 6,  // writing may go on
};

using rawHeader = std::array<std::uint8_t, kHeaderSize>;

struct Header {
  std::uint8_t ver = kVersion;
  std::uint8_t cmd = 0;
  std::uint16_t length = 0;
  std::uint32_t sid = 0;
};

inline rawHeader encodeHeader(std::uint8_t cmd, std::uint32_t sid, std::uint16_t length) {
  return {kVersion,
          cmd,
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(sid),
          static_cast<std::uint8_t>(sid >> 8),
          static_cast<std::uint8_t>(sid >> 16),
          static_cast<std::uint8_t>(sid >> 24)};
}

// A header whose version is not 1 is rejected before anything else is read.
inline utils::Result<Header> decodeHeader(const std::uint8_t* b) {
  if (b[0] != kVersion) return utils::fail(utils::Errc::invalidProtocolVersion);
  return Header{b[0], b[1], static_cast<std::uint16_t>(b[2] | (b[3] << 8)),
                static_cast<std::uint32_t>(b[4]) | (static_cast<std::uint32_t>(b[5]) << 8) |
                    (static_cast<std::uint32_t>(b[6]) << 16) | (static_cast<std::uint32_t>(b[7]) << 24)};
}

}  // namespace korlan::fenx
