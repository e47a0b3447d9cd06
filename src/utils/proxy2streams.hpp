// The two-way splice of a forwarded connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "conn/conn.hpp"

namespace korlan::utils {

namespace asio = boost::asio;

enum class HalfClose { no, yes };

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
asio::awaitable<void> Proxy2Streams(conn::ConnPtr a, conn::ConnPtr b, HalfClose halfClose = HalfClose::no);

}  // namespace korlan::utils
