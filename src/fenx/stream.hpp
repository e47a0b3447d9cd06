// One ordered two-way byte stream of a session, usable wherever a connection
// is expected. Received data waits in the stream until its reader takes it;
// written data is cut into frames that the session's send task writes one at
// a time. With stream buffering on, the receiving side pauses the sender
// (PAUSE) when unread data outgrows what its reader needs, and resumes it
// (RESUME) when the reader catches up.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>

#include "conn/conn.hpp"
#include "fenx/session.hpp"

namespace korlan::fenx {

class Stream final : public conn::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::uint32_t id, std::size_t frameSize, std::shared_ptr<Session> sess);
  ~Stream() override;

  std::uint32_t ID() const { return id_; }

  // Conn. A read takes bytes from one received frame at most; a write is
  // whole or fails (the count says how many payload bytes went out).
  executor_type get_executor() override { return sess_->executor(); }
  void asyncReadSome(asio::mutable_buffer buffer, conn::IoHandler handler) override;
  void asyncWriteSome(conn::ConstBuffers buffers, conn::IoHandler handler) override;
  // Closes the stream; its FIN goes out in the background.
  ErrorCode close() override;
  // Ends the writing side; its FIN goes out in the background.
  ErrorCode closeWrite() override;
  conn::Addr localAddr() const override { return sess_->LocalAddr(); }
  conn::Addr remoteAddr() const override { return sess_->RemoteAddr(); }
  // Read once when an operation starts; one set meanwhile applies to the next.
  void setReadDeadline(Deadline d) override { readDeadline_ = d; }
  void setWriteDeadline(Deadline d) override { writeDeadline_ = d; }

  // The same with the result of sending the FIN.
  asio::awaitable<utils::Status> Close();
  asio::awaitable<utils::Status> CloseWrite();
  utils::Status CloseRead();

  bool IsClosed() const { return die_; }
  bool IsReadClosed() const { return dieR_; }
  bool IsWriteClosed() const { return dieW_; }
  // Signals for callers that wait on the stream's end, made on first use.
  utils::DieSignal GetDieCh() { return signal(0, die_); }
  utils::DieSignal GetDieRCh() { return signal(1, dieR_); }
  utils::DieSignal GetDieWCh() { return signal(2, dieW_); }

 private:
  friend class Session;
  struct Chunk;
  struct ReadOp;
  struct WriteOp;

  // --- from the session's receive task
  // Takes a copy of a PSH payload (straight into a waiting reader's buffer
  // when it can) and wakes the reader; may pause the peer.
  void pushBytes(const std::uint8_t* p, std::size_t n);
  void finReceived();
  void setPaused(bool paused);
  // The session died (sessionClose for mapped streams; writers watch it either way).
  void sessionDied(bool mapped);
  std::size_t recycleTokens();

  // --- flow control, receiving side
  void accountReceived(std::size_t n);
  // The reader took n bytes: back to the session's budget and our estimate.
  void consumed(std::size_t n);
  void returnTokens(std::int32_t n);
  void sendPause();
  void sendResume();
  // The stream leaves the session: its pause no longer counts there.
  void forgetPause();
  // We opened the stream or accepted it: from now on its pause counts.
  void claim();
  void countPause();
  void runFlow(bool pause);

  // --- reading and writing
  void tryCompleteRead();
  // `now`: called from another operation's completion, so the handler may
  // run at once instead of later on the loop.
  void finishRead(ErrorCode ec, std::size_t n, bool now = false);
  void advanceWrite(WriteOp* op);
  void frameDone(WriteOp* op, ErrorCode ec, std::size_t n);
  void finishWrite(WriteOp* op, ErrorCode ec, std::size_t n, bool now = false);
  void wakeWriters();
  // Whether `op` (made as number `gen`) is still one of this stream's writes.
  bool writing(const WriteOp* op, std::uint64_t gen) const;
  // Steps common to both closes: the close-once bookkeeping.
  std::optional<ErrorCode> closeLocally();
  ErrorCode sendFinInBackground();  // broken pipe when the session is gone

  utils::DieSignal signal(int which, bool closed);
  void announce();

  std::uint32_t id_;
  std::uint32_t frameSize_;
  std::shared_ptr<Session> sess_;
  Stream* prevLive_ = nullptr;
  Stream* nextLive_ = nullptr;

  bool rstflag_ = false;  // the peer's FIN arrived
  bool die_ = false, dieR_ = false, dieW_ = false;
  bool mapped_ = true;         // dies with the session: in its map, or pushed out by ours
  bool fulflag_ = false;       // the peer paused this stream
  bool resumed_ = false;       // bucketNotify: a RESUME not yet consumed by a paused write
  bool empflag_ = true;        // the peer may send (no PAUSE outstanding)
  bool claimed_ = false;       // opened or accepted: in use
  bool pauseCounted_ = false;  // the session counts us among the streams it paused
  bool flowBusy_ = false;      // a PAUSE or RESUME is being queued (empflagLock held)
  enum class Flow : std::uint8_t { none, pause, resume } flowNext_ = Flow::none;

  // Received, unread payloads, oldest first.
  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
  std::int32_t bucket_ = 0;  // unread bytes, counted with stream buffering on
  std::int32_t countRead_ = 0;
  std::int32_t guessBucket_;
  std::int32_t guessNeeded_ = 0;
  Deadline boostTimeout_;
  Deadline lastWrite_;

  Deadline readDeadline_{};
  Deadline writeDeadline_{};
  std::unique_ptr<ReadOp> reader_;
  std::unique_ptr<ReadOp> spareRead_;  // reused: no allocation per read
  std::uint64_t opGen_ = 0;            // numbers every read and write, so late timers find their own
  WriteOp* writersHead_ = nullptr;     // the write lock's holder, then its waiters
  WriteOp* writersTail_ = nullptr;
  std::unique_ptr<WriteOp> spareWrite_;  // reused: no allocation per write

  struct Signals;
  std::unique_ptr<Signals> signals_;
};

}  // namespace korlan::fenx
