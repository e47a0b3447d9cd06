#include "fenx/session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <cstring>

#include "conn/conn_stream.hpp"
#include "fenx/stream.hpp"

namespace korlan::fenx {

namespace {

using namespace std::chrono_literals;

// Reads are taken in large chunks and frames cut out of them; a whole frame
// (8 + 65535 bytes) always fits.
constexpr std::size_t kRecvBuffer = 256 * 1024;
constexpr std::size_t kAcceptBacklog = 1024;
constexpr std::size_t kCtrlSlots = 4;
// Data frames up to this size are copied into the send buffer and batched.
constexpr std::size_t kCopyLimit = 4096;
constexpr std::size_t kSendBuffer = 64 * 1024;
constexpr Duration kInitialRTT = 500ms;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

utils::Error brokenPipe() {
  return utils::Errc::brokenPipe;
}

// A data-queue frame whose requester waits through an asynchronous operation:
// for the frame's result, or only until the send task takes it.
class HandlerRequest final : public DataRequest {
 public:
  using Handler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
  HandlerRequest(Session* s, std::uint8_t c, std::uint32_t id, bool untilTaken, Handler h,
                 asio::any_io_executor ex)
      : sess_(s), untilTaken_(untilTaken), handler_(std::move(h)), ex_(std::move(ex)) {
    cmd = c;
    sid = id;
    resultWanted = !untilTaken;
  }
  void onTaken() override {
    if (untilTaken_) complete(ErrorCode{}, 0);
  }
  void onResult(ErrorCode ec, std::size_t n) override { complete(ec, n); }
  void complete(ErrorCode ec, std::size_t n);
  Session* sess_;

 private:
  bool untilTaken_;
  Handler handler_;
  asio::any_io_executor ex_;
};

}  // namespace

// The operation behind writeFrameInternal and queueData.
struct DataFrameOp {
  static void initiate(asio::any_completion_handler<void(ErrorCode, std::size_t)> handler, Session* s,
                       std::uint8_t cmd, std::uint32_t sid, bool untilTaken);
  // The requester stopped waiting (deadline or death).
  static void cancel(HandlerRequest* r) {
    r->sess_->abandonData(r);
    r->complete(asio::error::operation_aborted, 0);
  }
};

namespace {

void HandlerRequest::complete(ErrorCode ec, std::size_t n) {
  if (auto slot = asio::get_associated_cancellation_slot(handler_); slot.is_connected()) slot.clear();
  asio::post(ex_, [h = std::move(handler_), ec, n]() mutable { std::move(h)(ec, n); });
  delete this;
}

}  // namespace

Session::Session(conn::ConnPtr c, Config config, bool client)
    : conn_(std::move(c)),
      config_(config),
      die_(conn_->get_executor()),
      client_(client),
      nextStreamID_(client ? 1 : 0),
      bucket_(static_cast<std::int32_t>(config.MaxReceiveBuffer)),
      bucketNotify_(conn_->get_executor()),
      chAccepts_(conn_->get_executor(), kAcceptBacklog),
      recvBuf_(new std::uint8_t[kRecvBuffer]),
      ctrlRoom_(conn_->get_executor()),
      rtt_(kInitialRTT),
      keepaliveTimer_(conn_->get_executor()) {}

Session::~Session() = default;

utils::Result<std::shared_ptr<Session>> Session::Server(conn::ConnPtr c, const Config* config) {
  return newSession(std::move(c), config, false);
}

utils::Result<std::shared_ptr<Session>> Session::Client(conn::ConnPtr c, const Config* config) {
  return newSession(std::move(c), config, true);
}

utils::Result<std::shared_ptr<Session>> Session::newSession(conn::ConnPtr c, const Config* config,
                                                            bool client) {
  Config cfg = config ? *config : DefaultConfig();
  if (auto ok = VerifyConfig(cfg); !ok) return utils::fail(ok.error());
  std::shared_ptr<Session> s(new Session(std::move(c), cfg, client));
  s->start();
  return s;
}

void Session::start() {
  auto ex = executor();
  asio::co_spawn(ex, recvLoop(), asio::detached);
  asio::co_spawn(ex, keepalive(), asio::detached);
}

// ---------------------------------------------------------------- streams

asio::awaitable<utils::Result<std::shared_ptr<Stream>>> Session::OpenStream() {
  auto self = shared_from_this();
  if (IsClosed()) co_return utils::fail(brokenPipe());
  if (goAway_) co_return utils::fail(utils::Errc::streamIdOverflow);
  nextStreamID_ += 2;
  if (nextStreamID_ == 0 || nextStreamID_ == 1) {
    goAway_ = true;
    co_return utils::fail(utils::Errc::streamIdOverflow);
  }
  const std::uint32_t sid = nextStreamID_;
  auto stream = std::make_shared<Stream>(sid, static_cast<std::size_t>(config_.MaxFrameSize), self);
  auto sent = co_await writeFrameInternal(cmdSYN, sid);
  if (!sent) co_return utils::fail(sent.error().wrap("writeFrame"));
  // A frame the peer sends for the new id before this point finds no stream.
  if (IsClosed()) co_return utils::fail(brokenPipe());
  // A peer that ignored the id parity may have opened this id first: ours
  // takes the entry (the other still dies with the session).
  streams_.insert_or_assign(sid, stream);
  stream->mapped_ = true;
  stream->claim();
  co_return stream;
}

asio::awaitable<utils::Result<conn::ConnPtr>> Session::Open() {
  auto s = co_await OpenStream();
  if (!s) co_return utils::fail(s.error());
  co_return conn::ConnPtr(std::move(*s));
}

asio::awaitable<utils::Result<std::shared_ptr<Stream>>> Session::AcceptStream() {
  auto self = shared_from_this();
  auto deadline = deadline_;
  auto [ec, stream] =
      co_await utils::untilDie(die_, deadline, [&](auto token) { return chAccepts_.async_receive(token); });
  if (!ec) {
    stream->claim();
    co_return std::move(stream);
  }
  if (IsClosed()) co_return utils::fail(brokenPipe());
  co_return utils::fail(utils::Errc::timeout);
}

asio::awaitable<utils::Result<conn::ConnPtr>> Session::Accept() {
  auto s = co_await AcceptStream();
  if (!s) co_return utils::fail(s.error());
  co_return conn::ConnPtr(std::move(*s));
}

utils::Status Session::Close(CloseReason why) {
  if (!IsClosed()) closeReason_ = why;
  if (!die_.close()) return utils::fail(brokenPipe());
  auto self = shared_from_this();
  for (Stream* s = live_; s != nullptr;) {
    Stream* next = s->nextLive_;
    s->sessionDied(s->mapped_);
    s = next;
  }
  // Requests waiting for the send task will never be written.
  while (DataRequest* r = dataHead_) {
    dataHead_ = r->next_;
    r->queued_ = false;
    r->next_ = nullptr;
    r->onResult(utils::Errc::brokenPipe, 0);
  }
  dataTail_ = nullptr;
  for (std::size_t i = 0; i < owedCount_; ++i) {
    if (DataRequest* o = std::exchange(owed_[i].owner, nullptr)) o->onResult(utils::Errc::brokenPipe, 0);
  }
  bucketNotify_.post();
  wakeKeepalive();
  ErrorCode ec = conn_->close();
  // Dead streams hold the session; the session lets go of them.
  for (auto& [id, s] : streams_)
    s->mapped_ = false;
  streams_.clear();
  while (chAccepts_.try_receive([](ErrorCode, std::shared_ptr<Stream>) {})) {
  }
  if (ec) return utils::fail(ec);
  return {};
}

void Session::streamClosed(Stream& s) {
  s.forgetPause();
  if (s.mapped_) {
    s.mapped_ = false;
    // The entry may be another stream's now, one we opened under this id.
    if (auto it = streams_.find(s.id_); it != streams_.end() && it->second.get() == &s) streams_.erase(it);
  }
  auto n = static_cast<std::int32_t>(s.recycleTokens());
  if (n > 0) returnBudget(n);
}

void Session::returnBudget(std::int32_t n) {
  bucket_ += n;
  if (bucket_ > -overdraft() && recvWaitsForBudget_) bucketNotify_.post();
}

void Session::pausedByUs(int delta) {
  pausedByUs_ += delta;
  if (delta > 0 && recvWaitsForBudget_) bucketNotify_.post();
}

std::int64_t Session::overdraft() const {
  if (!config_.EnableStreamBuffer) return 0;
  constexpr std::int64_t kPerPausedStream = 2 * (kHeaderSize + kMaxPayload);
  return pausedByUs_ * kPerPausedStream;
}

void Session::linkLive(Stream* s) {
  s->nextLive_ = live_;
  if (live_) live_->prevLive_ = s;
  live_ = s;
}

void Session::unlinkLive(Stream* s) {
  if (s->prevLive_) s->prevLive_->nextLive_ = s->nextLive_;
  if (s->nextLive_) s->nextLive_->prevLive_ = s->prevLive_;
  if (live_ == s) live_ = s->nextLive_;
  s->prevLive_ = s->nextLive_ = nullptr;
}

// ---------------------------------------------------------------- queues

void Session::enqueueData(DataRequest* r) {
  r->next_ = nullptr;
  r->queued_ = true;
  if (dataTail_) {
    dataTail_->next_ = r;
  } else {
    dataHead_ = r;
  }
  dataTail_ = r;
  pump();
}

void Session::abandonData(DataRequest* r) {
  if (r->queued_) {
    DataRequest* prev = nullptr;
    for (DataRequest* it = dataHead_; it != nullptr; prev = it, it = it->next_) {
      if (it != r) continue;
      (prev ? prev->next_ : dataHead_) = r->next_;
      if (dataTail_ == r) dataTail_ = prev;
      break;
    }
    r->queued_ = false;
    r->next_ = nullptr;
    return;
  }
  for (std::size_t i = 0; i < owedCount_; ++i) {
    if (owed_[i].owner == r) owed_[i].owner = nullptr;
  }
  if (r != zeroCopy_) return;  // small frames went out as copies already
  zeroCopy_ = nullptr;
  // Half a frame on the wire would break the framing for good: finish it from
  // a copy, since the requester's bytes are about to go away.
  if (!staging_) staging_.reset(new std::uint8_t[kMaxPayload]);
  std::size_t off = 0;
  for (const auto& b : payload_) {
    std::memcpy(staging_.get() + off, b.data(), b.size());
    off += b.size();
  }
  payload_ = conn::ConstBuffers::from(asio::buffer(staging_.get(), off));
  if (writing_) {
    // The write on its way still points at the requester's bytes: stop it
    // and go on from the copy.
    restage_ = true;
    writeCancel_.emit(asio::cancellation_type::terminal);
  }
}

bool Session::withdrawData(DataRequest* r) {
  if (!r->queued_) return false;
  abandonData(r);
  return true;
}

void DataFrameOp::initiate(asio::any_completion_handler<void(ErrorCode, std::size_t)> handler, Session* s,
                           std::uint8_t cmd, std::uint32_t sid, bool untilTaken) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto* r = new HandlerRequest(s, cmd, sid, untilTaken, std::move(handler), s->executor());
  if (slot.is_connected()) slot.assign([r](asio::cancellation_type) { DataFrameOp::cancel(r); });
  s->enqueueData(r);
}

asio::awaitable<utils::Result<std::size_t>> Session::writeFrameInternal(std::uint8_t cmd, std::uint32_t sid,
                                                                        Deadline deadline) {
  auto [ec, n] = co_await utils::untilDie(die_, deadline, [&](auto token) {
    return asio::async_initiate<decltype(token), void(ErrorCode, std::size_t)>(
        [](auto h, Session* s, std::uint8_t c, std::uint32_t id) {
          DataFrameOp::initiate(std::move(h), s, c, id, false);
        },
        token, this, cmd, sid);
  });
  if (!ec) co_return n;
  if (ec == asio::error::operation_aborted) {
    if (IsClosed()) co_return utils::fail(brokenPipe());
    co_return utils::fail(utils::Errc::timeout);
  }
  co_return utils::fail(ec);
}

asio::awaitable<bool> Session::queueData(std::uint8_t cmd, std::uint32_t sid, Deadline deadline) {
  auto [ec, n] = co_await utils::untilDie(die_, deadline, [&](auto token) {
    return asio::async_initiate<decltype(token), void(ErrorCode, std::size_t)>(
        [](auto h, Session* s, std::uint8_t c, std::uint32_t id) {
          DataFrameOp::initiate(std::move(h), s, c, id, true);
        },
        token, this, cmd, sid);
  });
  co_return !ec;
}

void Session::queuePause(std::uint32_t sid) {
  if (IsClosed()) return;
  pauses_.push_back(sid);
  pump();
}

bool Session::tryQueueCtrl(std::uint8_t cmd, std::uint32_t sid) {
  if (IsClosed() || ctrlCount_ == kCtrlSlots) return false;
  ctrl_[(ctrlBegin_ + ctrlCount_) % kCtrlSlots] = {cmd, sid};
  ++ctrlCount_;
  pump();
  return true;
}

asio::awaitable<bool> Session::queueCtrl(std::uint8_t cmd, std::uint32_t sid, Deadline deadline) {
  auto self = shared_from_this();
  for (;;) {
    if (IsClosed()) co_return false;
    if (tryQueueCtrl(cmd, sid)) co_return true;
    auto [ec] =
        co_await utils::untilDie(die_, deadline, [&](auto token) { return ctrlRoom_.asyncWait(token); });
    if (ec) co_return false;
  }
}

// ---------------------------------------------------------------- receive task

asio::awaitable<ErrorCode> Session::fill(std::size_t want) {
  if (recvEnd_ - recvBegin_ >= want) co_return ErrorCode{};
  if (recvBegin_ + want > kRecvBuffer) {
    std::memmove(recvBuf_.get(), recvBuf_.get() + recvBegin_, recvEnd_ - recvBegin_);
    recvEnd_ -= recvBegin_;
    recvBegin_ = 0;
  }
  conn::ConnStream stream(*conn_);
  while (recvEnd_ - recvBegin_ < want) {
    auto [ec, n] = co_await stream.async_read_some(
        asio::buffer(recvBuf_.get() + recvEnd_, kRecvBuffer - recvEnd_), kTuple);
    recvEnd_ += n;
    if (ec) co_return ec;
  }
  co_return ErrorCode{};
}

asio::awaitable<utils::Result<Header>> Session::readFrame() {
  // Frames are cut straight out of the read-ahead; the connection is read
  // only when a frame is not all there yet.
  if (recvEnd_ - recvBegin_ < kHeaderSize) {
    auto ec = co_await fill(kHeaderSize);
    if (ec) co_return utils::fail(utils::Error(ec).wrap("readFrame"));
  }
  auto h = decodeHeader(recvBuf_.get() + recvBegin_);
  if (!h) co_return utils::fail(h.error());
  if (recvEnd_ - recvBegin_ < kHeaderSize + h->length) {
    auto ec = co_await fill(kHeaderSize + h->length);
    if (ec) co_return utils::fail(utils::Error(ec).wrap("readFrame"));
  }
  recvBegin_ += kHeaderSize + h->length;
  co_return *h;
}

asio::awaitable<void> Session::recvLoop() {
  auto self = shared_from_this();
  for (;;) {
    while (bucket_ <= -overdraft() && !IsClosed()) {
      recvWaitsForBudget_ = true;
      co_await bucketNotify_.wait(die_);
      recvWaitsForBudget_ = false;
    }
    if (IsClosed()) break;
    auto h = co_await readFrame();
    if (!h) {
      Close(h.error().is(utils::Errc::invalidProtocolVersion) ? CloseReason::badFrame
                                                              : CloseReason::readError);
      break;
    }
    const std::uint8_t* payload = recvBuf_.get() + recvBegin_ - h->length;
    dataReady_ = true;
    if (h->cmd != cmdNOP && h->cmd != cmdACK) lastActive_ = Clock::now();
    switch (h->cmd) {
      case cmdNOP:
        if (config_.EnableStreamBuffer)
          co_await queueCtrl(cmdACK, h->sid, Clock::now() + config_.KeepAliveTimeout);
        break;
      case cmdSYN: {
        if (streams_.contains(h->sid)) break;
        auto stream = std::make_shared<Stream>(h->sid, static_cast<std::size_t>(config_.MaxFrameSize), self);
        streams_.emplace(h->sid, stream);
        stream->mapped_ = true;
        if (!chAccepts_.try_send(ErrorCode{}, stream)) {
          // The backlog is full: stop reading until a stream is accepted.
          co_await utils::untilDie(
              die_, [&](auto token) { return chAccepts_.async_send(ErrorCode{}, stream, token); });
        }
        break;
      }
      case cmdFIN:
        if (auto it = streams_.find(h->sid); it != streams_.end()) it->second->finReceived();
        break;
      case cmdPSH:
        if (auto it = streams_.find(h->sid); it != streams_.end()) {
          auto stream = it->second;  // the reader may close it while we are here
          bucket_ -= h->length;
          stream->pushBytes(payload, h->length);
        }
        break;
      case cmdPAUSE:
        if (auto it = streams_.find(h->sid); it != streams_.end()) it->second->setPaused(true);
        break;
      case cmdRESUME:
        if (auto it = streams_.find(h->sid); it != streams_.end()) it->second->setPaused(false);
        break;
      case cmdACK:
        if (h->sid == rttSn_ && rttTest_ != Deadline{}) {
          rtt_ = Clock::now() - rttTest_;
          gotACK_ = true;
          wakeKeepalive();
        }
        break;
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------- send task

// The send task, as a chain of write completions rather than a coroutine:
// whoever queues a frame while nothing is being written starts the write at
// once, and each completion starts the next.
//
// One write carries every queued control frame, then either a run of small
// data frames copied into the send buffer (so many small frames cost one
// system call, and a control frame never waits behind more than a frame's
// worth of bytes), or one large data frame written from its requester's
// bytes without a copy.
void Session::pump() {
  if (writing_ || IsClosed()) return;
  writing_ = true;  // also keeps calls made while the batch is built from starting another
  if (!sendBuf_) sendBuf_.reset(new std::uint8_t[kSendBuffer]);
  sendLen_ = 0;
  owedCount_ = 0;
  payload_ = {};
  zeroCopy_ = nullptr;
  auto append = [this](const void* p, std::size_t n) {
    std::memcpy(sendBuf_.get() + sendLen_, p, n);
    sendLen_ += n;
  };
  // PAUSEs first: every frame of a paused stream still on its way costs the
  // peer budget, so they must not wait for a control slot.
  std::size_t pauses = std::min(pauses_.size(), (kSendBuffer - kCtrlSlots * kHeaderSize) / kHeaderSize);
  for (std::size_t i = 0; i < pauses; ++i)
    append(encodeHeader(cmdPAUSE, pauses_[i], 0).data(), kHeaderSize);
  pauses_.erase(pauses_.begin(), pauses_.begin() + static_cast<std::ptrdiff_t>(pauses));
  while (ctrlCount_ > 0) {
    auto [cmd, sid] = ctrl_[ctrlBegin_];
    ctrlBegin_ = (ctrlBegin_ + 1) % kCtrlSlots;
    --ctrlCount_;
    ctrlRoom_.post();
    append(encodeHeader(cmd, sid, 0).data(), kHeaderSize);
  }
  while (DataRequest* r = dataHead_) {
    const std::size_t n = r->payload.size();
    const bool small = n <= kCopyLimit;
    // A large payload is written from its owner's bytes: only its header takes room here.
    const std::size_t room = kHeaderSize + (small ? n : 0);
    if (owedCount_ == kMaxBatch || (owedCount_ > 0 && !small) || sendLen_ + room > kSendBuffer) break;
    dataHead_ = r->next_;
    if (!dataHead_) dataTail_ = nullptr;
    r->next_ = nullptr;
    r->queued_ = false;
    lastActive_ = Clock::now();
    append(encodeHeader(r->cmd, r->sid, static_cast<std::uint16_t>(n)).data(), kHeaderSize);
    if (small) {
      for (const auto& b : r->payload)
        append(b.data(), b.size());
    } else {
      payload_ = r->payload;
      zeroCopy_ = r;
    }
    owed_[owedCount_++] = {r->resultWanted ? r : nullptr, sendLen_ + payload_.size(), n};
    r->onTaken();  // a requester that only waited to be taken lets go here
    if (!small) break;
  }
  writing_ = false;
  if (sendLen_ == 0) return;
  written_ = 0;
  startWrite();
}

void Session::startWrite() {
  writing_ = true;
  conn::ConstBuffers bufs;
  if (written_ < sendLen_) bufs.push(asio::buffer(sendBuf_.get() + written_, sendLen_ - written_));
  std::size_t skip = written_ > sendLen_ ? written_ - sendLen_ : 0;
  for (const auto& b : payload_) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    bufs.push(asio::buffer(static_cast<const char*>(b.data()) + skip, b.size() - skip));
    skip = 0;
  }
  restage_ = false;
  conn_->asyncWriteSome(
      bufs, asio::bind_cancellation_slot(
                writeCancel_.slot(),
                [self = shared_from_this()](ErrorCode ec, std::size_t n) { self->written(ec, n); }));
}

void Session::written(ErrorCode ec, std::size_t n) {
  written_ += n;
  const std::size_t total = sendLen_ + payload_.size();
  if (!IsClosed() && ((ec == asio::error::operation_aborted && restage_) || (!ec && written_ < total))) {
    return startWrite();  // the rest (from the copy, after an abandon)
  }
  // Results in frame order; a requester may queue its next frame meanwhile,
  // which waits for the pump below (writing_ is still set).
  for (std::size_t i = 0; i < owedCount_; ++i) {
    DataRequest* o = std::exchange(owed_[i].owner, nullptr);
    if (!o) continue;
    const Owed& f = owed_[i];
    const std::size_t start = f.end - f.payload;  // where its payload begins in this write
    if (written_ >= f.end) {
      o->onResult(ErrorCode{}, f.payload);
    } else {
      // A write error goes to the requester only; the session carries on.
      o->onResult(ec, written_ > start ? written_ - start : 0);
    }
  }
  owedCount_ = 0;
  payload_ = {};
  zeroCopy_ = nullptr;
  writing_ = false;
  pump();
}

// ---------------------------------------------------------------- keep-alive task

void Session::wakeKeepalive() {
  keepaliveTimer_.cancel();
}

asio::awaitable<void> Session::sendProbe(Deadline until) {
  rttTest_ = Clock::now();
  ++rttSn_;
  co_await queueCtrl(cmdNOP, rttSn_, until);
}

asio::awaitable<void> Session::keepalive() {
  auto self = shared_from_this();
  const auto interval = config_.KeepAliveInterval;
  const auto timeout = config_.KeepAliveTimeout;
  auto now = Clock::now();
  Deadline pingAt = now + timeout + interval;
  Deadline timeoutAt = now + timeout;
  co_await sendProbe(timeoutAt);
  if (!config_.EnableStreamBuffer) pingAt = Clock::now() + interval;
  for (;;) {
    if (IsClosed()) co_return;
    now = Clock::now();
    if (gotACK_) {
      gotACK_ = false;
      pingAt = now + interval;
      timeoutAt = now + timeout + interval;
      continue;
    }
    if (now >= timeoutAt) {
      // The first check that finds no frame since the one before ends it.
      if (!std::exchange(dataReady_, false)) {
        Close(CloseReason::keepAliveTimeout);
        co_return;
      }
      pingAt = now + interval;
      timeoutAt = now + timeout + interval;
      continue;
    }
    if (now >= pingAt) {
      pingAt = now + (config_.EnableStreamBuffer ? timeout + interval : interval);
      co_await sendProbe(timeoutAt);
      bucketNotify_.post();  // a receive task waiting for budget looks again
      timeoutAt = Clock::now() + timeout;
      if (config_.MaxIdleTimeout > Duration::zero() && lastActive_ != Deadline{} &&
          lastActive_ + config_.MaxIdleTimeout < now) {
        Close(CloseReason::idleTimeout);
        co_return;
      }
      continue;
    }
    keepaliveTimer_.expires_at(std::min(pingAt, timeoutAt));
    co_await keepaliveTimer_.async_wait(kTuple);
  }
}

}  // namespace korlan::fenx
