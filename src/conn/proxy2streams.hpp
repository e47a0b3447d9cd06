// The two-way splice of a forwarded connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "conn/conn.hpp"
#include "utils/error.hpp"

namespace korlan::conn {

enum class HalfClose { no, yes };

// What ended a splice: an end of stream or a failure, on `a`'s side or `b`'s.
enum class SpliceEnd { aEnded, bEnded, aFailed, bFailed };

// Running totals the splice adds its bytes to as they move; they must outlive
// the copies.
struct SpliceTotals {
  std::uint64_t* aToB = nullptr;
  std::uint64_t* bToA = nullptr;
};

// One splice's own account: its bytes each way and how it ended.
struct SpliceTraffic {
  std::uint64_t aToB = 0;
  std::uint64_t bToA = 0;
  std::optional<SpliceEnd> end;  // none until the splice is over
  ErrorCode error;               // of a failure
};

// Copies a to b and b to a at once and returns when the splice is over. It
// closes nothing; the caller closes both ends afterwards, which ends a copy
// still running.
//
// Without half-close it is over as soon as either direction ends. With it, an
// end of stream on `a` is passed on to `b` as a FIN (closeWrite) and the copy
// from `b` to `a` goes on until `b` ends or fails: the answer to a client that
// shut down its sending side after its request still reaches it.
//
// Either way it is over soon after `a` hangs up entirely, whatever `b` does:
// once what `a` sent has crossed, or after a short grace when `b` does not
// take it.
asio::awaitable<void> Proxy2Streams(ConnPtr a, ConnPtr b, HalfClose halfClose = HalfClose::no,
                                    SpliceTotals totals = {},
                                    std::shared_ptr<SpliceTraffic> traffic = nullptr);

}  // namespace korlan::conn
