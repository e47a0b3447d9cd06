// A listener fed by code instead of a socket: PutConn hands a connection to
// whoever Accepts, through an unbuffered hand-over, so nothing ever waits
// inside the listener.
#pragma once

#include "conn/conn.hpp"
#include "utils/die.hpp"
#include "utils/handover.hpp"

namespace korlan::conn {

class MuxListener {
 public:
  MuxListener(asio::any_io_executor ex, Addr addr);

  // The next connection, or end of file once the listener is closed.
  asio::awaitable<utils::Result<ConnPtr>> Accept();
  // Completes when an Accept took the connection. End of file when the
  // listener is (or gets) closed first: the connection is still the caller's.
  asio::awaitable<utils::Status> PutConn(ConnPtr c);
  // "already die" when closed before. Closes no connection.
  utils::Status Close();
  Addr addr() const { return addr_; }
  const utils::DieSignal& dieCh() const { return dieCh_; }

 private:
  // Close tests and closes dieCh in one step of the event loop, so two closes
  // can never both succeed.
  Addr addr_;
  utils::Handover<ConnPtr> conns_;
  utils::DieSignal dieCh_;
};

}  // namespace korlan::conn
