#include "fenx/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <cstring>
#include <new>

namespace korlan::fenx {

namespace {

ErrorCode brokenPipe() {
  return utils::Errc::brokenPipe;
}
ErrorCode timedOut() {
  return utils::Errc::timeout;
}

// How an operation's handler is called: later on the loop, which is always
// safe, or right away, which only a completion of some other operation may
// do (never the call that started the operation).
enum class Call { later, now };

void complete(asio::any_io_executor ex, conn::IoHandler handler, ErrorCode ec, std::size_t n,
              Call call = Call::later) {
  if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) slot.clear();
  if (call == Call::now) return std::move(handler)(ec, n);
  asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
}

}  // namespace

// One received payload, its bytes right behind the header.
struct Stream::Chunk {
  Chunk* next = nullptr;
  std::uint32_t size = 0;
  std::uint32_t pos = 0;  // bytes already read

  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
  static Chunk* make(const std::uint8_t* p, std::size_t n) {
    auto* c = new (::operator new(sizeof(Chunk) + n)) Chunk{nullptr, static_cast<std::uint32_t>(n), 0};
    std::memcpy(c->data(), p, n);
    return c;
  }
  static void destroy(Chunk* c) {
    c->~Chunk();
    ::operator delete(c);
  }
};

struct Stream::ReadOp {
  std::uint64_t gen = 0;
  asio::mutable_buffer buffer;
  conn::IoHandler handler;
  std::optional<asio::steady_timer> timer;  // only with a read deadline
  bool timedOut = false;
};

// A Write: waits for RESUME when paused, for the write lock (its place in
// the stream's list of writers), then hands its frames to the send task one
// at a time.
struct Stream::WriteOp final : DataRequest {
  void onResult(ErrorCode ec, std::size_t n) override { stream->frameDone(this, ec, n); }

  Stream* stream = nullptr;
  std::uint64_t gen = 0;
  std::shared_ptr<Stream> keep;  // the stream lives while one of its writes runs
  conn::ConstBuffers data;
  std::size_t framed = 0;  // bytes cut into frames so far
  std::size_t sent = 0;    // payload bytes written
  conn::IoHandler handler;
  std::optional<asio::steady_timer> timer;  // only with a write deadline
  bool timedOut = false;
  bool inFlight = false;  // a frame is queued or being written
  bool done = false;
  WriteOp* nextWriter = nullptr;
};

struct Stream::Signals {
  std::array<std::optional<utils::DieSignal>, 3> s;
};

Stream::Stream(std::uint32_t id, std::size_t frameSize, std::shared_ptr<Session> sess)
    : id_(id),
      frameSize_(static_cast<std::uint32_t>(frameSize)),
      sess_(std::move(sess)),
      guessBucket_(static_cast<std::int32_t>(sess_->config().MaxStreamBuffer)) {
  auto now = Clock::now();
  boostTimeout_ = now + sess_->config().BoostTimeout;
  lastWrite_ = now;
  sess_->linkLive(this);
}

Stream::~Stream() {
  forgetPause();
  recycleTokens();
  sess_->unlinkLive(this);
}

// ---------------------------------------------------------------- receiving

void Stream::pushBytes(const std::uint8_t* p, std::size_t n) {
  std::size_t direct = 0;
  if (reader_ && !head_) {
    // A reader is waiting for exactly this: hand it the bytes without a stop
    // in between. To flow control this is the payload stored and read at once.
    direct = std::min(n, reader_->buffer.size());
    std::memcpy(reader_->buffer.data(), p, direct);
  }
  if (n > direct) {
    Chunk* c = Chunk::make(p + direct, n - direct);
    (tail_ ? tail_->next : head_) = c;
    tail_ = c;
  }
  accountReceived(n);
  if (direct > 0) {
    consumed(direct);
    finishRead(ErrorCode{}, direct, /*now=*/true);
  } else {
    tryCompleteRead();
  }
  // Once a quarter of the session's budget is held unread, a stream that
  // keeps what it gets is paused at once: a reader that stalls may hold its
  // share, but never so much of the budget that the receive task stops
  // reading and every other stream, and the keep-alive, stall with it.
  if (head_ && sess_->config().EnableStreamBuffer && sess_->budgetUnderPressure()) sendPause();
}

void Stream::accountReceived(std::size_t n) {
  const Config& cfg = sess_->config();
  if (!cfg.EnableStreamBuffer) return;
  bucket_ += static_cast<std::int32_t>(n);
  const std::int32_t unread = bucket_;
  const std::int32_t read = std::exchange(countRead_, 0);
  if (unread > static_cast<std::int32_t>(cfg.MaxStreamBuffer)) {
    sendPause();
    return;
  }
  auto now = Clock::now();
  if (read != 0) {
    lastWrite_ = now;
    guessBucket_ =
        static_cast<std::int32_t>((2 * std::int64_t{guessNeeded_} + 8 * std::int64_t{guessBucket_}) / 10);
  }
  if (guessBucket_ >= unread) {
    boostTimeout_ = now + cfg.BoostTimeout;
    return;
  }
  if (now > boostTimeout_) sendPause();
}

void Stream::consumed(std::size_t n) {
  sess_->returnBudget(static_cast<std::int32_t>(n));
  returnTokens(static_cast<std::int32_t>(n));
}

void Stream::returnTokens(std::int32_t n) {
  if (!sess_->config().EnableStreamBuffer) return;
  bucket_ -= n;
  countRead_ += n;
  auto elapsed = (Clock::now() - lastWrite_ + std::chrono::nanoseconds(1)).count();
  auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(sess_->GetRTT()).count();
  guessNeeded_ = static_cast<std::int32_t>(std::int64_t{countRead_} * rtt / elapsed);
  if (bucket_ <= 0 || guessNeeded_ >= bucket_) sendResume();
}

std::size_t Stream::recycleTokens() {
  std::size_t n = 0;
  while (Chunk* c = head_) {
    head_ = c->next;
    n += c->size - c->pos;
    Chunk::destroy(c);
  }
  tail_ = nullptr;
  return n;
}

void Stream::finReceived() {
  rstflag_ = true;
  tryCompleteRead();
}

void Stream::setPaused(bool paused) {
  fulflag_ = paused;
  if (!paused) {
    resumed_ = true;
    wakeWriters();
    return;
  }
  // A frame still waiting for the send task goes back to its write, which
  // now waits for RESUME: the peer asked for no more, and every frame we keep
  // from it is budget that its other streams can use.
  WriteOp* op = writersHead_;
  if (op && op->inFlight && sess_->withdrawData(op)) {
    op->inFlight = false;
    op->framed -= op->payload.size();
    op->payload = {};
  }
}

void Stream::sessionDied(bool mapped) {
  auto self = shared_from_this();
  if (mapped && !die_) {
    die_ = true;
    announce();
  }
  tryCompleteRead();
  wakeWriters();
}

// ---------------------------------------------------------------- flow control

void Stream::sendPause() {
  if (flowBusy_) {
    flowNext_ = Flow::pause;
    return;
  }
  if (!empflag_) return;
  empflag_ = false;
  countPause();
  runFlow(true);
}

void Stream::claim() {
  claimed_ = true;
  if (!empflag_) countPause();
}

void Stream::countPause() {
  if (pauseCounted_ || !claimed_ || !mapped_) return;
  pauseCounted_ = true;
  sess_->pausedByUs(1);
}

void Stream::forgetPause() {
  if (!std::exchange(pauseCounted_, false)) return;
  sess_->pausedByUs(-1);
}

void Stream::sendResume() {
  if (flowBusy_) {
    flowNext_ = Flow::resume;
    return;
  }
  if (empflag_) return;
  empflag_ = true;
  forgetPause();
  runFlow(false);
}

// PAUSE and RESUME of one stream go out in the order their decisions were
// taken: while one is being queued the next decision waits (the latest wins).
void Stream::runFlow(bool pause) {
  flowBusy_ = true;
  auto done = [this] {
    flowBusy_ = false;
    switch (std::exchange(flowNext_, Flow::none)) {
      case Flow::pause:
        sendPause();
        break;
      case Flow::resume:
        sendResume();
        break;
      case Flow::none:
        break;
    }
  };
  if (pause) {
    sess_->queuePause(id_);
    done();
    return;
  }
  asio::co_spawn(
      get_executor(),
      [self = shared_from_this(), done]() -> asio::awaitable<void> {
        auto deadline = Clock::now() + self->sess_->config().KeepAliveTimeout;
        co_await self->sess_->queueData(cmdRESUME, self->id_, deadline);
        done();
      },
      asio::detached);
}

// ---------------------------------------------------------------- reading

void Stream::asyncReadSome(asio::mutable_buffer buffer, conn::IoHandler handler) {
  auto ex = get_executor();
  if (buffer.size() == 0) {
    complete(ex, std::move(handler), (die_ || dieR_) ? brokenPipe() : ErrorCode{}, 0);
    return;
  }
  if (reader_) {  // one reader at a time
    complete(ex, std::move(handler), asio::error::in_progress, 0);
    return;
  }
  reader_ = spareRead_ ? std::move(spareRead_) : std::make_unique<ReadOp>();
  reader_->gen = ++opGen_;
  reader_->timedOut = false;
  reader_->buffer = buffer;
  reader_->handler.swap(handler);  // never move-assign: Boost 1.81's operator= recurses
  ReadOp* op = reader_.get();
  if (auto slot = asio::get_associated_cancellation_slot(op->handler); slot.is_connected()) {
    slot.assign([weak = weak_from_this(), gen = op->gen](asio::cancellation_type) {
      auto self = weak.lock();
      if (self && self->reader_ && self->reader_->gen == gen)
        self->finishRead(asio::error::operation_aborted, 0);
    });
  }
  if (readDeadline_ != Deadline{}) {
    op->timer.emplace(ex, readDeadline_);
    op->timer->async_wait([weak = weak_from_this(), gen = op->gen](ErrorCode ec) {
      auto self = weak.lock();
      if (ec || !self || !self->reader_ || self->reader_->gen != gen) return;
      self->reader_->timedOut = true;
      self->tryCompleteRead();
    });
  }
  tryCompleteRead();
}

void Stream::tryCompleteRead() {
  if (!reader_) return;
  auto self = shared_from_this();
  if (Chunk* c = head_) {
    // One read takes from one received payload only.
    std::size_t n = std::min<std::size_t>(reader_->buffer.size(), c->size - c->pos);
    std::memcpy(reader_->buffer.data(), c->data() + c->pos, n);
    c->pos += static_cast<std::uint32_t>(n);
    if (c->pos == c->size) {
      head_ = c->next;
      if (!head_) tail_ = nullptr;
      Chunk::destroy(c);
    }
    consumed(n);
    return finishRead(ErrorCode{}, n);
  }
  if (rstflag_) {
    finishRead(asio::error::eof, 0);
    close();  // the peer is done and so is the reader: end the stream
    return;
  }
  // A reader that waits never leaves the peer paused.
  if (sess_->config().EnableStreamBuffer) sendResume();
  if (die_ || dieR_) return finishRead(brokenPipe(), 0);
  if (reader_ && reader_->timedOut) return finishRead(timedOut(), 0);
}

void Stream::finishRead(ErrorCode ec, std::size_t n, bool now) {
  auto op = std::move(reader_);
  conn::IoHandler handler(std::move(op->handler));
  op->timer.reset();
  spareRead_ = std::move(op);
  complete(get_executor(), std::move(handler), ec, n, now ? Call::now : Call::later);
}

// ---------------------------------------------------------------- writing

void Stream::asyncWriteSome(conn::ConstBuffers buffers, conn::IoHandler handler) {
  auto ex = get_executor();
  if (die_ || dieW_) {
    complete(ex, std::move(handler), brokenPipe(), 0);
    return;
  }
  std::unique_ptr<WriteOp> op = spareWrite_ ? std::move(spareWrite_) : std::make_unique<WriteOp>();
  op->stream = this;
  op->gen = ++opGen_;
  op->keep = shared_from_this();
  op->data = buffers;
  op->framed = op->sent = 0;
  op->handler.swap(handler);
  op->timedOut = op->inFlight = op->done = false;
  op->nextWriter = nullptr;
  WriteOp* w = op.release();
  if (auto slot = asio::get_associated_cancellation_slot(w->handler); slot.is_connected()) {
    slot.assign(
        [w](asio::cancellation_type) { w->stream->finishWrite(w, asio::error::operation_aborted, w->sent); });
  }
  if (writeDeadline_ != Deadline{}) {
    w->timer.emplace(ex, writeDeadline_);
    w->timer->async_wait([weak = weak_from_this(), w, gen = w->gen](ErrorCode ec) {
      auto self = weak.lock();
      if (ec || !self || !self->writing(w, gen)) return;  // the write finished first
      w->timedOut = true;
      self->advanceWrite(w);
    });
  }
  (writersTail_ ? writersTail_->nextWriter : writersHead_) = w;
  writersTail_ = w;
  advanceWrite(w);
}

bool Stream::writing(const WriteOp* op, std::uint64_t gen) const {
  for (const WriteOp* it = writersHead_; it != nullptr; it = it->nextWriter) {
    if (it == op) return it->gen == gen;
  }
  return false;
}

void Stream::wakeWriters() {
  if (writersHead_) advanceWrite(writersHead_);
}

// Moves the write lock's holder on as far as it can go now.
void Stream::advanceWrite(WriteOp* op) {
  if (op->done || op != writersHead_) return;  // the others wait for the lock
  const bool sessionDead = sess_->IsClosed();
  if (op->inFlight) {
    // Waiting for the send task: the write side closing wins over the rest.
    if (dieW_) return finishWrite(op, brokenPipe(), 0);
    if (die_ || sessionDead) return finishWrite(op, brokenPipe(), op->sent);
    if (op->timedOut) return finishWrite(op, timedOut(), op->sent);
    return;
  }
  if (fulflag_) {
    // Paused by the peer: wait for a RESUME (or take one that came earlier).
    // This holds between the frames of a write too, so a paused stream sends
    // at most the frame already on its way.
    if (!resumed_ && !dieW_ && !die_ && !sessionDead && !op->timedOut) return;
    resumed_ = false;
  }
  if (dieW_) return finishWrite(op, brokenPipe(), 0);
  if (die_ || sessionDead) return finishWrite(op, brokenPipe(), op->sent);
  if (op->timedOut) return finishWrite(op, timedOut(), op->sent);
  const std::size_t total = op->data.size();
  if (op->framed == total) return finishWrite(op, ErrorCode{}, op->sent);
  // The next frame: up to frameSize bytes, in at most kMax - 1 pieces so the
  // header joins them in one gather write.
  op->cmd = cmdPSH;
  op->sid = id_;
  op->payload = {};
  std::size_t skip = op->framed, want = std::min<std::size_t>(frameSize_, total - op->framed), got = 0;
  for (const auto& b : op->data) {
    if (got == want || op->payload.count() == conn::ConstBuffers::kMax - 1) break;
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    std::size_t take = std::min(b.size() - skip, want - got);
    op->payload.push(asio::buffer(static_cast<const char*>(b.data()) + skip, take));
    got += take;
    skip = 0;
  }
  op->framed += got;
  op->inFlight = true;
  sess_->enqueueData(op);
}

void Stream::frameDone(WriteOp* op, ErrorCode ec, std::size_t n) {
  op->inFlight = false;
  op->sent += n;
  if (ec) return finishWrite(op, ec, op->sent, true);
  if (op->framed == op->data.size() && !dieW_ && !die_ && !op->timedOut) {
    return finishWrite(op, ErrorCode{}, op->sent, true);  // the common end: no detour through the loop
  }
  advanceWrite(op);
}

void Stream::finishWrite(WriteOp* op, ErrorCode ec, std::size_t n, bool now) {
  if (op->done) return;
  op->done = true;
  if (op->inFlight) {
    sess_->abandonData(op);
    op->inFlight = false;
  }
  auto self = std::move(op->keep);  // keeps this stream alive to the end of the call
  conn::IoHandler handler(std::move(op->handler));
  if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) slot.clear();
  // Release the write lock (or leave the waiters' line).
  WriteOp* prev = nullptr;
  for (WriteOp* it = writersHead_; it != nullptr; prev = it, it = it->nextWriter) {
    if (it != op) continue;
    (prev ? prev->nextWriter : writersHead_) = op->nextWriter;
    if (writersTail_ == op) writersTail_ = prev;
    break;
  }
  const bool wasHolder = prev == nullptr;
  op->timer.reset();
  op->payload = {};
  op->data = {};
  if (spareWrite_) {
    delete op;
  } else {
    spareWrite_.reset(op);
  }
  if (writersHead_ && wasHolder) advanceWrite(writersHead_);
  complete(get_executor(), std::move(handler), ec, n, now ? Call::now : Call::later);
}

// ---------------------------------------------------------------- closing

std::optional<ErrorCode> Stream::closeLocally() {
  dieR_ = dieW_ = true;
  if (die_) {
    announce();
    tryCompleteRead();
    wakeWriters();
    return rstflag_ ? ErrorCode{} : brokenPipe();
  }
  die_ = true;
  announce();
  tryCompleteRead();
  wakeWriters();
  sess_->streamClosed(*this);
  return std::nullopt;
}

// A FIN nobody waits for; it deletes itself once written (or failed).
struct FinRequest final : DataRequest {
  explicit FinRequest(std::uint32_t id) {
    cmd = cmdFIN;
    sid = id;
  }
  void onResult(ErrorCode, std::size_t) override { delete this; }
};

ErrorCode Stream::sendFinInBackground() {
  if (sess_->IsClosed()) return brokenPipe();
  sess_->enqueueData(new FinRequest(id_));
  return {};
}

ErrorCode Stream::close() {
  auto self = shared_from_this();
  if (auto early = closeLocally()) return *early;
  return sendFinInBackground();
}

asio::awaitable<utils::Status> Stream::Close() {
  auto self = shared_from_this();
  if (auto early = closeLocally()) {
    if (*early) co_return utils::fail(*early);
    co_return utils::Status{};
  }
  auto fin = co_await sess_->writeFrameInternal(cmdFIN, id_);
  if (!fin) co_return utils::fail(fin.error());
  co_return utils::Status{};
}

ErrorCode Stream::closeWrite() {
  auto self = shared_from_this();
  if (dieW_) return {};
  dieW_ = true;
  announce();
  wakeWriters();
  return sendFinInBackground();
}

asio::awaitable<utils::Status> Stream::CloseWrite() {
  auto self = shared_from_this();
  if (dieW_) co_return utils::Status{};
  dieW_ = true;
  announce();
  wakeWriters();
  auto fin = co_await sess_->writeFrameInternal(cmdFIN, id_);
  if (!fin) co_return utils::fail(fin.error());
  co_return utils::Status{};
}

utils::Status Stream::CloseRead() {
  auto self = shared_from_this();
  if (dieR_) return {};
  dieR_ = true;
  announce();
  tryCompleteRead();
  sess_->streamClosed(*this);
  return {};
}

utils::DieSignal Stream::signal(int which, bool closed) {
  if (!signals_) signals_ = std::make_unique<Signals>();
  auto& sig = signals_->s[which];
  if (!sig) {
    sig.emplace(get_executor());
    if (closed) sig->close();
  }
  return *sig;
}

void Stream::announce() {
  if (!signals_) return;
  const bool state[3] = {die_, dieR_, dieW_};
  for (int i = 0; i < 3; ++i) {
    if (state[i] && signals_->s[i]) signals_->s[i]->close();
  }
}

}  // namespace korlan::fenx
