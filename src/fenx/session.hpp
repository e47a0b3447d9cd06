// A multiplexer session over one connection: many ordered byte streams, a
// receive budget, keep-alive probing with round-trip measurement, and control
// frames that overtake data frames on the way out.
//
// Three tasks run for the session's life: the receive task (the only reader
// of the connection), the send task (the only writer) and the keep-alive task.
// Everything runs on one event loop: a step between two suspensions is never
// interleaved with another, so the map, the queues and the budget need no
// lock, and where an order matters (the map before a stream's own state) the
// order of the steps keeps it.
#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "conn/conn.hpp"
#include "fenx/frame.hpp"
#include "fenx/mux.hpp"
#include "utils/die.hpp"
#include "utils/notify.hpp"

namespace korlan::fenx {

namespace asio = boost::asio;
using conn::Clock;
using conn::Deadline;
using utils::ErrorCode;

class Stream;
struct DataFrameOp;

// A frame for the data queue. The send task takes requests in order, one at
// a time, and reports each frame's result; a request is owned by whoever
// queued it, who must call Session::abandonData before dropping it.
struct DataRequest {
  virtual ~DataRequest() = default;
  // The request left the queue: the send task holds it now.
  virtual void onTaken() {}
  // Payload bytes written (the header excluded) and the write error.
  virtual void onResult(ErrorCode ec, std::size_t n) = 0;

  std::uint8_t cmd = cmdPSH;
  std::uint32_t sid = 0;
  conn::ConstBuffers payload;  // PSH only; refers to the requester's bytes
  // False for requests that only wait to be taken: they may be gone once
  // onTaken returns, and get no onResult.
  bool resultWanted = true;

 private:
  friend class Session;
  DataRequest* next_ = nullptr;
  bool queued_ = false;
};

// Why a session died, for whoever watches it end. "closed": by its owner.
enum class CloseReason { none, closed, keepAliveTimeout, idleTimeout, readError, badFrame, replaced };
inline constexpr std::size_t kCloseReasonCount = 7;
inline constexpr std::array<std::string_view, kCloseReasonCount> kCloseReasonNames = {
    "none", "closed", "keepalive_timeout", "idle_timeout", "read_error", "bad_frame", "replaced"};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Server role: even stream ids. Client role: odd. Without a configuration
  // the default one is used; a configuration that fails VerifyConfig gives
  // its error and no session.
  static utils::Result<std::shared_ptr<Session>> Server(conn::ConnPtr c, const Config* config = nullptr);
  static utils::Result<std::shared_ptr<Session>> Client(conn::ConnPtr c, const Config* config = nullptr);
  ~Session();

  asio::awaitable<utils::Result<std::shared_ptr<Stream>>> OpenStream();
  asio::awaitable<utils::Result<conn::ConnPtr>> Open();
  asio::awaitable<utils::Result<std::shared_ptr<Stream>>> AcceptStream();
  asio::awaitable<utils::Result<conn::ConnPtr>> Accept();

  // The connection's close result, or "broken pipe" when already dead.
  utils::Status Close(CloseReason why = CloseReason::closed);
  // Why it died; none while it lives. Set before its die signal closes.
  CloseReason closeReason() const { return closeReason_; }
  bool IsClosed() const { return die_.closed(); }
  const utils::DieSignal& GetDieCh() const { return die_; }
  // The deadline of AcceptStream; the zero time point clears it.
  void SetDeadline(Deadline d) { deadline_ = d; }
  Duration GetRTT() const { return rtt_; }
  std::size_t NumStreams() const { return IsClosed() ? 0 : streams_.size(); }
  conn::Addr LocalAddr() const { return conn_->localAddr(); }
  conn::Addr RemoteAddr() const { return conn_->remoteAddr(); }
  conn::Addr Addr() const { return conn_->localAddr(); }

  const Config& config() const { return config_; }
  asio::any_io_executor executor() const { return die_.executor(); }

  // For tests of id exhaustion.
  void setNextStreamIDForTest(std::uint32_t id) { nextStreamID_ = id; }
  std::int32_t budgetForTest() const { return bucket_; }

  // How far below zero the budget may go before the receive task stops
  // reading: two frames' worth for every stream in use that we paused, since
  // a peer that honours the pause may still have that much on its way.
  // Reading on keeps the other streams and the keep-alive going. Streams
  // nobody accepted earn nothing, so a peer that ignores pauses can make us
  // hold no more than that per stream we took on.
  std::int64_t overdraft() const;

 private:
  friend class Stream;
  friend struct DataFrameOp;
  Session(conn::ConnPtr c, Config config, bool client);
  static utils::Result<std::shared_ptr<Session>> newSession(conn::ConnPtr c, const Config* config,
                                                            bool client);
  void start();

  // --- used by streams
  void enqueueData(DataRequest* r);
  // A queued request leaves the queue; one being written has its payload
  // copied so the requester's bytes are free at once (the frame is still
  // written whole: the wire must stay framed).
  void abandonData(DataRequest* r);
  // Sends one data-queue frame and waits for its result, or for the deadline
  // or the session's death ("i/o timeout", "broken pipe").
  asio::awaitable<utils::Result<std::size_t>> writeFrameInternal(std::uint8_t cmd, std::uint32_t sid,
                                                                 Deadline deadline = {});
  // Takes back a request that the send task has not taken yet; false when it
  // is already being written (or was never queued).
  bool withdrawData(DataRequest* r);
  // More than a quarter of the receive budget is held by unread data: the
  // rest is headroom for what paused peers still have on the way.
  bool budgetUnderPressure() const {
    return bucket_ < config_.MaxReceiveBuffer - config_.MaxReceiveBuffer / 4;
  }
  // A stream of ours paused its peer, or stopped doing so.
  void pausedByUs(int delta);
  // Queues a data-queue frame and waits only until the send task takes it.
  asio::awaitable<bool> queueData(std::uint8_t cmd, std::uint32_t sid, Deadline deadline);
  // Queues a control frame, waiting for room until the deadline or death.
  asio::awaitable<bool> queueCtrl(std::uint8_t cmd, std::uint32_t sid, Deadline deadline);
  bool tryQueueCtrl(std::uint8_t cmd, std::uint32_t sid);
  // A PAUSE goes out ahead of every other frame; it never waits for room.
  void queuePause(std::uint32_t sid);
  void streamClosed(Stream& s);
  void returnBudget(std::int32_t n);
  void linkLive(Stream* s);
  void unlinkLive(Stream* s);

  // --- tasks
  asio::awaitable<void> recvLoop();
  asio::awaitable<void> keepalive();
  asio::awaitable<utils::Result<Header>> readFrame();
  asio::awaitable<ErrorCode> fill(std::size_t want);
  // The send side: starts the next frame when none is being written.
  void pump();
  void startWrite();
  void written(ErrorCode ec, std::size_t n);
  asio::awaitable<void> sendProbe(Deadline until);
  void wakeKeepalive();

  conn::ConnPtr conn_;
  Config config_;
  utils::DieSignal die_;
  CloseReason closeReason_ = CloseReason::none;
  bool client_;
  std::uint32_t nextStreamID_;
  bool goAway_ = false;

  std::int32_t bucket_;         // the receive budget
  utils::Notify bucketNotify_;  // wakes the receive task waiting for budget
  bool recvWaitsForBudget_ = false;
  std::int64_t pausedByUs_ = 0;  // our streams whose peer is paused
  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  Stream* live_ = nullptr;  // every stream object of this session, mapped or not
  asio::experimental::channel<void(ErrorCode, std::shared_ptr<Stream>)> chAccepts_;
  Deadline deadline_{};  // of AcceptStream

  // Receive side: read ahead in large chunks, then cut frames out.
  std::unique_ptr<std::uint8_t[]> recvBuf_;
  std::size_t recvBegin_ = 0, recvEnd_ = 0;

  // Send side: the data queue (a FIFO of requests that are handed over only
  // when the send task takes one) and the control queue (4 slots).
  DataRequest* dataHead_ = nullptr;
  DataRequest* dataTail_ = nullptr;
  std::array<std::pair<std::uint8_t, std::uint32_t>, 4> ctrl_{};
  std::size_t ctrlBegin_ = 0, ctrlCount_ = 0;
  std::vector<std::uint32_t> pauses_;  // at most one per stream
  utils::Notify ctrlRoom_;
  // The write on its way: the bytes copied into sendBuf_ (control frames
  // and small data frames), then maybe one large data frame's own bytes.
  static constexpr std::size_t kMaxBatch = 64;
  struct Owed {
    DataRequest* owner;   // null once it let go, or for control frames
    std::size_t end;      // its frame is out when this much of the write is
    std::size_t payload;  // its payload bytes
  };
  bool writing_ = false;
  std::unique_ptr<std::uint8_t[]> sendBuf_;
  std::size_t sendLen_ = 0;
  conn::ConstBuffers payload_;       // the large frame's payload, if any
  DataRequest* zeroCopy_ = nullptr;  // whose bytes payload_ are
  std::array<Owed, kMaxBatch> owed_{};
  std::size_t owedCount_ = 0;
  std::size_t written_ = 0;
  bool restage_ = false;  // the payload was copied away: go on from the copy
  std::unique_ptr<std::uint8_t[]> staging_;
  asio::cancellation_signal writeCancel_;

  // Keep-alive.
  bool dataReady_ = false;
  Deadline lastActive_{};
  std::uint32_t rttSn_ = 0;
  Deadline rttTest_{};
  Duration rtt_;
  bool gotACK_ = false;
  asio::steady_timer keepaliveTimer_;
};

}  // namespace korlan::fenx
