/*
 * Wraps a Unix stream socket as a Conn with per-direction deadlines, a hang-up wait and a
 * process-wide count of accepted connections still open. dialUnix connects with a timeout, and
 * UnixListener binds, listens and accepts. arm keeps each deadline's timer in a lazily made
 * Direction. run binds each socket operation to that Direction's cancellation signal, which the
 * timer emits on expiry, and reports the resulting abort as a timeout.
 */
#include "conn/unix.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/unique_fd.hpp"

namespace korlan::conn {

namespace {

utils::ErrorCode lastError() {
  // Must be called right after the failing call, before anything else can change errno.
  return {errno, boost::system::system_category()};
}

// Someone accepts on `path` (or at least its backlog is full): the file
// belongs to a live process.
bool somebodyListens(const sockaddr_un& addr) {
  utils::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return true;  // cannot tell: assume it is alive
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  // Only ECONNREFUSED, the answer from a socket file with no listener, marks the file as dead. Any
  // other error counts as alive.
  return errno != ECONNREFUSED;
}

// One event loop per process: a plain count serves.
std::size_t acceptedOpen = 0;

bool isSocketFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// The deadline of one direction of a socket.
struct UnixConn::Direction {
  explicit Direction(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  Deadline deadline{};
  bool expired = false;
  bool pending = false;     // an operation of this direction runs
  unsigned generation = 0;  // tells a stale timer completion from the current one
  asio::cancellation_signal cancel;
};

UnixConn::UnixConn(Socket socket) : socket_(std::move(socket)) {}
UnixConn::UnixConn(Socket socket, Accepted) : socket_(std::move(socket)), counted_(true) {
  ++acceptedOpen;
}
// close clears counted_, so each accepted connection is uncounted once, whichever of close or the
// destructor comes first.
UnixConn::~UnixConn() {
  if (counted_) --acceptedOpen;
}

void UnixConn::arm(std::unique_ptr<Direction>& dir, Deadline d) {
  if (!dir) {
    if (d == Deadline{}) return;
    dir = std::make_unique<Direction>(socket_.get_executor());
  }
  Direction* p = dir.get();
  // A completion of the previous timer may already be queued when cancel runs. The new generation
  // makes that completion return without marking this deadline expired.
  ++p->generation;
  p->timer.cancel();
  p->deadline = d;
  p->expired = false;
  if (d == Deadline{}) return;
  // A deadline already past expires at once and cancels an operation in flight. Later operations
  // fail with timeout until the deadline is set again.
  if (d <= Clock::now()) {
    p->expired = true;
    if (p->pending) p->cancel.emit(asio::cancellation_type::terminal);
    return;
  }
  p->timer.expires_at(d);
  // The weak pointer keeps the timer from holding the connection alive. p stays valid while self
  // does, since the connection owns the Direction.
  p->timer.async_wait([weak = weak_from_this(), p, gen = p->generation](ErrorCode ec) {
    auto self = weak.lock();
    if (ec || !self || p->generation != gen) return;
    p->expired = true;
    if (p->pending) p->cancel.emit(asio::cancellation_type::terminal);
  });
}

template <typename Start>
void UnixConn::run(Direction* dir, IoHandler handler, Start start) {
  if (dir == nullptr || dir->deadline == Deadline{}) {
    start(std::move(handler));
    return;
  }
  // The socket operation is never started; the handler is posted a timeout instead.
  if (dir->expired) {
    asio::post(socket_.get_executor(),
               [h = std::move(handler)]() mutable { std::move(h)(ErrorCode(utils::Errc::timeout), 0); });
    return;
  }
  dir->pending = true;
  // The caller may still cancel the operation itself.
  if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
    // The socket operation is bound to dir->cancel's slot in place of the caller's, so the
    // caller's cancellations are forwarded to it.
    slot.assign([dir](asio::cancellation_type t) { dir->cancel.emit(t); });
  }
  start(asio::bind_cancellation_slot(
      dir->cancel.slot(),
      [self = shared_from_this(), dir, h = std::move(handler)](ErrorCode ec, std::size_t n) mutable {
        dir->pending = false;
        // Removes the forwarder, which holds dir, before the handler runs.
        if (auto slot = asio::get_associated_cancellation_slot(h); slot.is_connected()) slot.clear();
        // Only an abort while expired becomes timeout. An abort from the caller's own cancel stays
        // operation_aborted.
        if (ec == asio::error::operation_aborted && dir->expired) ec = utils::Errc::timeout;
        std::move(h)(ec, n);
      }));
}

void UnixConn::asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  run(read_.get(), std::move(handler), [&](auto&& h) { socket_.async_read_some(buffer, std::move(h)); });
}

void UnixConn::asyncWriteSome(ConstBuffers buffers, IoHandler handler) {
  run(write_.get(), std::move(handler), [&](auto&& h) { socket_.async_write_some(buffers, std::move(h)); });
}

ErrorCode UnixConn::close() {
  // Armed timers would otherwise keep the event loop busy until they expire.
  if (read_) read_->timer.cancel();
  if (write_) write_->timer.cancel();
  // exchange makes a second close, and the destructor after it, leave the count alone.
  if (std::exchange(counted_, false)) --acceptedOpen;
  ErrorCode ec;
  socket_.close(ec);
  return ec;
}

ErrorCode UnixConn::closeWrite() {
  ErrorCode ec;
  // Only sending is shut down: the peer sees end of stream, and reads go on.
  socket_.shutdown(Socket::shutdown_send, ec);
  return ec;
}

void UnixConn::asyncWaitHangup(WaitHandler handler) {
  // The reactor reports a hang-up only when it happens: one that came before
  // this wait shows in the socket's state.
  pollfd state{socket_.native_handle(), 0, 0};
  // A zero timeout makes poll a non-blocking check. With no events asked for, it returns 1 only
  // for hang-up, error or an invalid descriptor, and only the first two are acted on here.
  if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0) {
    asio::post(socket_.get_executor(), [h = std::move(handler)]() mutable { std::move(h)(ErrorCode{}); });
    return;
  }
  // Completes on EPOLLHUP or EPOLLERR; a half-close only raises EPOLLRDHUP.
  socket_.async_wait(Socket::wait_error, std::move(handler));
}

Addr UnixConn::localAddr() const {
  ErrorCode ec;
  auto ep = socket_.local_endpoint(ec);
  return {"unix", ec ? std::string() : ep.path()};
}

Addr UnixConn::remoteAddr() const {
  ErrorCode ec;
  auto ep = socket_.remote_endpoint(ec);
  return {"unix", ec ? std::string() : ep.path()};
}

void UnixConn::setReadDeadline(Deadline d) {
  arm(read_, d);
}
void UnixConn::setWriteDeadline(Deadline d) {
  arm(write_, d);
}

asio::awaitable<utils::Result<ConnPtr>> dialUnix(asio::any_io_executor ex, const std::string& path,
                                                 std::chrono::milliseconds timeout) {
  UnixConn::Socket socket(ex);
  asio::steady_timer timer(ex, timeout);
  bool timedOut = false;
  timer.async_wait([&](ErrorCode ec) {
    if (ec) return;
    timedOut = true;
    ErrorCode ignored;
    socket.cancel(ignored);
  });
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                            asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  // The timer's handler refers to locals: let it run before they go.
  co_await asio::post(ex, asio::use_awaitable);
  // A cancel by the timer is reported as timeout: e.g. with a 100 ms timeout and a connect still
  // pending, the abort at 100 ms becomes timeout.
  if (timedOut) ec = utils::Errc::timeout;
  if (ec) co_return utils::fail(utils::Error(ec, fmt::format("dial unix {}: {}", path, utils::describe(ec))));
  co_return std::make_shared<UnixConn>(std::move(socket));
}

UnixListener::UnixListener(asio::local::stream_protocol::acceptor acceptor, std::string path, bool ownsFile)
    : acceptor_(std::move(acceptor)), path_(std::move(path)), ownsFile_(ownsFile) {}

// Adopts a descriptor that is already listening. The listener does not own the file, so closing
// never unlinks it, and a failed endpoint lookup leaves the path empty.
utils::Result<std::unique_ptr<UnixListener>> UnixListener::adopt(asio::any_io_executor ex, int fd) {
  asio::local::stream_protocol::acceptor acceptor(ex);
  ErrorCode ec;
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) return utils::fail(utils::Error(ec, fmt::format("listen fd {}: {}", fd, utils::describe(ec))));
  auto local = acceptor.local_endpoint(ec);
  std::string path = ec ? std::string() : local.path();
  return std::unique_ptr<UnixListener>(new UnixListener(std::move(acceptor), std::move(path), false));
}

UnixListener::~UnixListener() {
  close();
}

utils::Result<std::unique_ptr<UnixListener>> UnixListener::listen(asio::any_io_executor ex,
                                                                  const std::string& path, mode_t mode) {
  auto failed = [&](std::string_view step, ErrorCode ec) {
    return utils::fail(
        utils::Error(ec, fmt::format("listen unix {}: {}: {}", path, step, utils::describe(ec))));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, which the zeroed addr supplies after the copy.
  if (path.size() >= sizeof addr.sun_path)
    return failed("bind", ErrorCode(ENAMETOOLONG, boost::system::system_category()));
  std::memcpy(addr.sun_path, path.data(), path.size());

  utils::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failed("socket", lastError());
  auto bindIt = [&] { return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr); };
  if (bindIt() != 0) {
    auto ec = lastError();
    // A crash leaves the socket file behind; only a file that nobody serves
    // may be taken over.
    if (ec.value() != EADDRINUSE || !isSocketFile(path) || somebodyListens(addr)) return failed("bind", ec);
    ::unlink(path.c_str());
    // A bind that fails again after the unlink, e.g. because another process bound in between, is
    // reported as is.
    if (bindIt() != 0) return failed("bind", lastError());
  }
  // Before listen() nobody can connect, so the mode holds from the first client on.
  if (::chmod(path.c_str(), mode) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    // If chmod fails, listen is never called. Either way, the file this call bound is removed.
    auto ec = lastError();
    ::unlink(path.c_str());
    return failed("listen", ec);
  }
  asio::local::stream_protocol::acceptor acceptor(ex);
  ErrorCode ec;
  acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) {
    ::unlink(path.c_str());
    return failed("listen", ec);
  }
  // The acceptor now owns the descriptor. It is released only after assign succeeded, so on
  // failure UniqueFd closes it.
  fd.release();
  return std::unique_ptr<UnixListener>(new UnixListener(std::move(acceptor), path));
}

asio::awaitable<utils::Result<ConnPtr>> UnixListener::accept() {
  auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return std::make_shared<UnixConn>(std::move(socket), UnixConn::Accepted{});
  // After close, the abort is described as use of a closed connection rather than by its error
  // code's text.
  std::string cause = closed_ ? "use of closed network connection" : utils::describe(ec);
  co_return utils::fail(utils::Error(ec, fmt::format("accept unix {}: {}", path_, cause)));
}

std::size_t UnixListener::openConnections() {
  // Counts accepted connections still open across every listener in the process, since the count
  // is one shared variable.
  return acceptedOpen;
}

void UnixListener::close() {
  if (closed_) return;
  closed_ = true;
  ErrorCode ec;
  acceptor_.close(ec);
  if (ownsFile_) ::unlink(path_.c_str());
}

}  // namespace korlan::conn
