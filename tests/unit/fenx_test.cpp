/*
 * Tests a stream multiplexer whose Session objects run over an in-memory connection pair. The
 * other end is either a second Session or a RawPeer, which writes and reads bare frames so the
 * wire format and frame order can be checked. The tests cover header coding, config checks, stream
 * id allocation, cutting writes into frames, half close, keep-alive probes and round-trip time,
 * time-outs, and the receive budget with PAUSE/RESUME flow control. They also cover deadlines and
 * whether control frames overtake queued data. Each test is a coroutine run by runLoop. Helpers
 * report failures through EXPECT and hand back nullptr or short data instead of throwing.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "conn/conn_stream.hpp"
#include "conn/io.hpp"
#include "support/fenx_peer.hpp"
#include "support/loop.hpp"

namespace korlan::fenx {
namespace {

using namespace std::chrono_literals;
using testing::connPair;
using testing::fastConfig;
using testing::RawFrame;
using testing::RawPeer;
using testing::runLoop;
using testing::sleepFor;

using SessionPtr = std::shared_ptr<Session>;
using StreamPtr = std::shared_ptr<Stream>;

// A session under test and a raw peer on the other end of its connection.
struct Bench {
  SessionPtr sess;
  RawPeer peer;
};

// Puts one end of the pair under a Session in the requested role and the other end under a
// RawPeer. The role decides which stream ids the session hands out.
Bench withPeer(asio::any_io_executor ex, bool client, const Config& cfg) {
  auto [a, b] = connPair(ex);
  auto s = client ? Session::Client(a, &cfg) : Session::Server(a, &cfg);
  EXPECT_TRUE(s.has_value());
  return {*s, RawPeer(b)};
}

// Joins a client and a server Session directly, so each one answers the other's probes and accepts
// the other's streams.
std::pair<SessionPtr, SessionPtr> sessionPair(asio::any_io_executor ex, const Config& cfg) {
  auto [a, b] = connPair(ex);
  return {*Session::Client(a, &cfg), *Session::Server(b, &cfg)};
}

// On failure the error text goes into the test failure message and nullptr is returned.
asio::awaitable<StreamPtr> open(Session& s) {
  auto r = co_await s.OpenStream();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  co_return r ? *r : nullptr;
}

asio::awaitable<StreamPtr> accept(Session& s) {
  auto r = co_await s.AcceptStream();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  co_return r ? *r : nullptr;
}

// Waits for exactly n bytes. If readFull stops early, only the bytes that arrived are kept, so
// comparisons with the expected text fail visibly.
asio::awaitable<std::string> readN(conn::Conn& c, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await conn::readFull(c, asio::buffer(out));
  EXPECT_FALSE(ec) << ec.message();
  out.resize(got);
  co_return out;
}

// writeAll may issue several write calls until every byte is accepted or an error occurs.
asio::awaitable<conn::IoResult> write(conn::Conn& c, std::string_view bytes) {
  co_return co_await conn::writeAll(c, asio::buffer(bytes));
}

// One Write call (asio::async_write would cut it into several).
asio::awaitable<conn::IoResult> writeOnce(conn::Conn& c, std::string_view bytes) {
  // ConnStream gives Conn asio's stream interface. async_write_some then makes a single write
  // call, so the byte count it returns shows how much the session took in one call.
  conn::ConnStream s(c);
  co_return co_await s.async_write_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

// The bytes read are thrown away; callers look only at the error and the count.
asio::awaitable<conn::IoResult> readSome(conn::Conn& c, std::size_t max = 4096) {
  std::string buf(max, '\0');
  co_return co_await conn::readSome(c, asio::buffer(buf));
}

TEST(FrameTest, EncodingAndVersionCheck) {
  // The expected bytes show the layout that GatedConn also parses: version, command, a two-byte
  // little-endian payload length, then the four-byte little-endian stream id.
  auto h = encodeHeader(cmdPSH, 3, 3);
  EXPECT_EQ(h, (rawHeader{0x01, 0x02, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00}));
  auto d = decodeHeader(encodeHeader(cmdNOP, 0xA1B2C3D4, 0x1234).data());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->cmd, cmdNOP);
  EXPECT_EQ(d->sid, 0xA1B2C3D4u);
  EXPECT_EQ(d->length, 0x1234);
  // A version byte on either side of the one encodeHeader writes is rejected with the same
  // message.
  for (std::uint8_t ver : {0, 2}) {
    auto bad = encodeHeader(cmdPSH, 1, 0);
    bad[0] = ver;
    auto r = decodeHeader(bad.data());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "invalid protocol version");
  }
}

TEST(FrameTest, VerifyConfig) {
  struct Case {
    std::function<void(Config&)> change;
    std::string error;
  };
  // Each case changes one field of the default config. The 65535 ceiling matches the two-byte
  // length field of the header. A zero stream buffer is only an error while stream buffering is
  // enabled. The keep-alive interval is checked before the frame size, as the last case shows.
  const Case cases[] = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.MaxFrameSize = 65535; }, ""},
      {[](Config& c) { c.MaxFrameSize = 65536; }, "max frame size must not be larger than 65535"},
      {[](Config& c) { c.MaxFrameSize = 0; }, "max frame size must be positive"},
      {[](Config& c) { c.KeepAliveInterval = 0s; }, "keep-alive interval must be positive"},
      {[](Config& c) { c.KeepAliveInterval = -1s; }, "keep-alive interval must be positive"},
      {[](Config& c) { c.MaxReceiveBuffer = 0; }, "max receive buffer must be positive"},
      {[](Config& c) { c.MaxStreamBuffer = 0; }, "max stream receive buffer must be positive"},
      {[](Config& c) {
         c.EnableStreamBuffer = false;
         c.MaxStreamBuffer = 0;
       },
       ""},
      {[](Config& c) {  // the first failing check decides
         c.KeepAliveInterval = 0s;
         c.MaxFrameSize = 0;
       },
       "keep-alive interval must be positive"},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    c.change(cfg);
    auto r = VerifyConfig(cfg);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error);
  }
  // SharedConfig carries its own values, which differ from DefaultConfig; both are pinned here.
  const Config& shared = SharedConfig();
  EXPECT_EQ(shared.KeepAliveInterval, 6s);
  EXPECT_EQ(shared.KeepAliveTimeout, 36s);
  EXPECT_EQ(shared.MaxReceiveBuffer, 2097152);
  EXPECT_EQ(shared.MaxStreamBuffer, 524288);
  EXPECT_EQ(shared.BoostTimeout, 6s);
  EXPECT_EQ(DefaultConfig().KeepAliveInterval, 2500ms);
  EXPECT_EQ(DefaultConfig().MaxStreamBuffer, 1638400);
}

TEST(SessionTest, StreamIdsByRoleAndExhaustion) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A client opens odd ids starting at 3, and a server opens even ids starting at 2. Each side
    // steps by two, so the two sides never pick the same id.
    for (bool client : {true, false}) {
      auto b = withPeer(ex, client, SharedConfig());
      auto s1 = co_await open(*b.sess);
      auto s2 = co_await open(*b.sess);
      // Every open sends its SYN at once, before any data, in the order the streams were opened.
      auto f1 = co_await b.peer.readData();
      auto f2 = co_await b.peer.readData();
      EXPECT_EQ(f1.cmd, cmdSYN);
      EXPECT_EQ(s1->ID(), client ? 3u : 2u);
      EXPECT_EQ(s2->ID(), client ? 5u : 4u);
      EXPECT_EQ(f1.sid, s1->ID());
      EXPECT_EQ(f2.sid, s2->ID());
      b.sess->Close();
    }
    auto b = withPeer(ex, true, SharedConfig());
    // With the next id at the 32-bit maximum, opening fails. It fails again on the second try
    // instead of wrapping round to reused ids.
    b.sess->setNextStreamIDForTest(4294967295u);
    for (int i = 0; i < 2; ++i) {
      auto r = co_await b.sess->OpenStream();
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().text(), "stream id overflows, should start a new connection");
      }
    }
    b.sess->Close();
  });
}

TEST(SessionTest, WritesAreCutIntoFramesOfFrameSize) {
  // The shared frame size, and the largest a frame can carry.
  for (std::size_t frame : {32768u, 65535u}) {
    runLoop([frame](asio::any_io_executor ex) -> asio::awaitable<void> {
      Config cfg = SharedConfig();
      cfg.MaxFrameSize = static_cast<std::int64_t>(frame);
      auto b = withPeer(ex, true, cfg);
      auto s = co_await open(*b.sess);
      co_await b.peer.readData();  // SYN
      // Writes of exactly one frame, one byte more, and 200000 bytes. With frame size 32768,
      // 200000 bytes arrive as six full frames and one of 3392. With 65535, they arrive as three
      // full frames and one of 3395.
      for (std::size_t n : {frame, frame + 1, std::size_t{200000}}) {
        std::string data(n, 'x');
        auto [ec, sent] = co_await writeOnce(*s, data);
        EXPECT_FALSE(ec);
        EXPECT_EQ(sent, n);
        std::vector<std::size_t> sizes;
        // Frames are read until the bytes written are all accounted for, keeping each payload's
        // size.
        for (std::size_t got = 0; got < n;) {
          auto f = co_await b.peer.readData();
          EXPECT_EQ(f.cmd, cmdPSH);
          sizes.push_back(f.payload.size());
          got += f.payload.size();
        }
        std::vector<std::size_t> expected;
        // Builds the expected sizes: full frames while more than a frame is left, then the
        // remainder.
        for (std::size_t left = n; left > 0; left -= std::min(left, frame)) {
          expected.push_back(std::min(left, frame));
        }
        EXPECT_EQ(sizes, expected) << n;
      }
      // An empty write succeeds with a count of zero.
      auto [ec0, n0] = co_await write(*s, "");
      EXPECT_FALSE(ec0);
      EXPECT_EQ(n0, 0u);
      // Nothing was sent for the empty write: the next frame is the FIN.
      s->close();
      auto fin = co_await b.peer.readData();
      EXPECT_EQ(fin.cmd, cmdFIN);
      b.sess->Close();
    });
  }
}

TEST(SessionTest, DataCrossesBothWaysWithHalfClose) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = sessionPair(ex, SharedConfig());
    auto a = co_await open(*client);
    auto b = co_await accept(*server);
    // The data goes through the client's session, over the pair, and is accepted by the server's
    // session as one stream.
    co_await write(*a, "request");
    auto got = co_await readN(*b, 7);
    EXPECT_EQ(got, "request");
    // The client is done sending; it can still read the answer.
    auto cw = co_await a->CloseWrite();
    EXPECT_TRUE(cw.has_value());
    auto [wec, wn] = co_await write(*a, "more");
    // After CloseWrite, further writes fail with broken pipe and report zero bytes.
    EXPECT_EQ(wec, utils::ErrorCode(utils::Errc::brokenPipe));
    EXPECT_EQ(wn, 0u);
    auto [eec, en] = co_await readSome(*b);
    EXPECT_EQ(eec, asio::error::eof) << "the server reads end of file after the data";
    // The server read end of file, which closed its stream and sent its FIN
    // back; writing on it now fails.
    EXPECT_TRUE(b->IsClosed());
    auto [bec, bn] = co_await write(*b, "late");
    EXPECT_TRUE(bec);
    // The server's FIN reaches the client, whose reads then give end of file as well.
    auto [aec, an] = co_await readSome(*a);
    EXPECT_EQ(aec, asio::error::eof);
    auto again = co_await a->Close();
    EXPECT_TRUE(again.has_value()) << "a Close after the peer's FIN gives none";
    client->Close();
    server->Close();
  });
}

TEST(SessionTest, ReadsTakeOnePayloadAtATime) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto b = withPeer(ex, false, SharedConfig());
    co_await b.peer.write(cmdSYN, 3);
    auto s = co_await accept(*b.sess);
    // Two payloads are buffered before the reader starts. The 10 ms sleep lets both arrive first.
    co_await b.peer.write(cmdPSH, 3, "0123456789");
    co_await b.peer.write(cmdPSH, 3, "abcdefghij");
    co_await sleepFor(10ms);
    for (std::string_view want : {"0123456789", "abcdefghij"}) {
      std::string buf(100, '\0');
      // Although 100 bytes fit in the buffer, each read returns only one payload's 10 bytes, not
      // 20.
      auto [ec, n] = co_await conn::readSome(*s, asio::buffer(buf));
      EXPECT_FALSE(ec);
      EXPECT_EQ(buf.substr(0, n), want);
    }
    // A zero-size buffer returns without error while nothing is buffered.
    auto [ec0, n0] = co_await conn::readSome(*s, asio::mutable_buffer());
    EXPECT_FALSE(ec0) << "an empty read does not wait";
    // The peer's FIN: buffered data first, then end of file, then the stream
    // is closed and has sent its own FIN.
    co_await b.peer.write(cmdPSH, 3, "tail");
    co_await b.peer.write(cmdFIN, 3);
    co_await sleepFor(10ms);
    // The data sent before the FIN is read out before end of file is reported.
    auto tail = co_await readN(*s, 4);
    EXPECT_EQ(tail, "tail");
    auto [eec, en] = co_await readSome(*s);
    EXPECT_EQ(eec, asio::error::eof);
    auto fin = co_await b.peer.readData();
    EXPECT_EQ(fin.cmd, cmdFIN);
    EXPECT_EQ(fin.sid, 3u);
    b.sess->Close();
  });
}

TEST(SessionTest, UnknownStreamsAndRepeatedSyn) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto b = withPeer(ex, false, SharedConfig());
    // The budget is recorded first so the charge for the dropped PSH can be checked.
    auto budget = b.sess->budgetForTest();
    // Stream 99 was never opened, so this PSH is dropped.
    co_await b.peer.write(cmdPSH, 99, "dropped");
    // An unknown command is ignored and does not end the session; later frames are still handled.
    co_await b.peer.write(7, 99);  // no such command
    co_await b.peer.write(cmdSYN, 5);
    // A repeated SYN for an id that already has a stream does not make a second stream, as
    // NumStreams shows.
    co_await b.peer.write(cmdSYN, 5);
    // The NOP's payload must not throw later frames out of step, since the checks below still find
    // their frames.
    co_await b.peer.write(cmdNOP, 77, "a payload nobody reads");
    co_await sleepFor(10ms);
    EXPECT_EQ(b.sess->budgetForTest(), budget) << "a PSH for an unknown stream is not charged";
    EXPECT_EQ(b.sess->NumStreams(), 1u);
    auto s = co_await accept(*b.sess);
    EXPECT_EQ(s->ID(), 5u);

    // A peer that takes an id of ours first: the stream we then open with it
    // gets the frames for that id, whatever becomes of the peer's.
    co_await b.peer.write(cmdSYN, 2);
    auto theirs = co_await accept(*b.sess);
    auto ours = co_await open(*b.sess);
    EXPECT_EQ(ours->ID(), 2u);
    auto syn = co_await b.peer.readData();
    EXPECT_EQ(syn.cmd, cmdSYN);
    // Closing the peer's stream sends a FIN with id 2. The stream opened later with that id stays
    // registered.
    theirs->close();
    auto fin = co_await b.peer.readData();
    EXPECT_EQ(fin.cmd, cmdFIN);
    co_await b.peer.write(cmdPSH, 2, "ours");
    // The deadline keeps a lost frame from hanging the test.
    ours->setReadDeadline(Clock::now() + 2s);
    auto got = co_await readN(*ours, 4);
    EXPECT_EQ(got, "ours");
    // Displaced while a read waits, the peer's stream still dies with the session.
    co_await b.peer.write(cmdSYN, 4);
    auto displaced = co_await accept(*b.sess);
    // Shared with the detached reader so the result can be checked once the session closes.
    auto pendingRead = std::make_shared<std::optional<conn::IoResult>>();
    asio::co_spawn(
        ex,
        [displaced, pendingRead]() -> asio::awaitable<void> { *pendingRead = co_await readSome(*displaced); },
        asio::detached);
    auto next = co_await open(*b.sess);
    EXPECT_EQ(next->ID(), 4u);

    // A deadline already in the past makes AcceptStream fail at once with "i/o timeout" instead of
    // waiting, and the session stays open.
    b.sess->SetDeadline(Clock::now() - 1s);
    auto second = co_await b.sess->AcceptStream();
    EXPECT_FALSE(second.has_value()) << "one SYN, one stream";
    if (!second) {
      EXPECT_EQ(second.error().text(), "i/o timeout");
    }
    EXPECT_FALSE(b.sess->IsClosed());
    b.sess->Close();
    co_await sleepFor(5ms);
    // The read that waited on the displaced stream ends with broken pipe when the session closes.
    EXPECT_TRUE(*pendingRead && std::get<0>(**pendingRead) == utils::ErrorCode(utils::Errc::brokenPipe));
  });
}

TEST(SessionTest, CloseEndsEverything) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = sessionPair(ex, SharedConfig());
    auto a = co_await open(*client);
    // Shared with the detached reader so the result can be checked once the session closes.
    auto pendingRead = std::make_shared<std::optional<conn::IoResult>>();
    asio::co_spawn(
        ex, [a, pendingRead]() -> asio::awaitable<void> { *pendingRead = co_await readSome(*a); },
        asio::detached);
    co_await sleepFor(5ms);
    EXPECT_EQ(client->closeReason(), CloseReason::none);
    // The first Close records its reason. A second Close fails with broken pipe and leaves that
    // reason as it was.
    EXPECT_TRUE(client->Close(CloseReason::replaced).has_value());
    auto second = client->Close();
    EXPECT_EQ(client->closeReason(), CloseReason::replaced) << "the first close tells why";
    EXPECT_FALSE(second.has_value());
    if (!second) {
      EXPECT_EQ(second.error().text(), "broken pipe");
    }
    EXPECT_TRUE(client->IsClosed());
    // Closing removes every stream from the session.
    EXPECT_EQ(client->NumStreams(), 0u);
    auto o = co_await client->OpenStream();
    EXPECT_FALSE(o.has_value());
    auto ac = co_await client->AcceptStream();
    EXPECT_FALSE(ac.has_value());
    co_await sleepFor(5ms);
    // A read that was waiting when the session closed wakes with broken pipe.
    EXPECT_TRUE(*pendingRead && std::get<0>(**pendingRead) == utils::ErrorCode(utils::Errc::brokenPipe));
    auto [wec, wn] = co_await write(*a, "x");
    EXPECT_EQ(wec, utils::ErrorCode(utils::Errc::brokenPipe));
    // The peer sees its connection end and dies too.
    co_await server->GetDieCh().wait();
    EXPECT_TRUE(server->IsClosed());
    EXPECT_EQ(server->closeReason(), CloseReason::readError);
  });
}

TEST(SessionTest, WrongVersionClosesTheSession) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto b = withPeer(ex, false, SharedConfig());
    // A NOP with version byte 2 is enough to end the session with badFrame.
    co_await b.peer.write(cmdNOP, 1, {}, 2);
    co_await b.sess->GetDieCh().wait();
    EXPECT_EQ(b.sess->closeReason(), CloseReason::badFrame);
    for (;;) {
      auto f = co_await b.peer.read();
      if (f.cmd == 255) break;  // the connection was closed by the session
    }
  });
}

TEST(SessionTest, ProbesAnswersAndRoundTrip) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config cfg = SharedConfig();
    auto b = withPeer(ex, true, cfg);
    // A probe goes out at start.
    auto probe = co_await b.peer.read();
    EXPECT_EQ(probe.cmd, cmdNOP);
    EXPECT_EQ(probe.sid, 1u);
    EXPECT_EQ(b.sess->GetRTT(), 500ms);
    co_await b.peer.write(cmdACK, 9);  // not the current serial: ignored
    co_await sleepFor(5ms);
    EXPECT_EQ(b.sess->GetRTT(), 500ms);
    // An ACK carrying the current serial is what lowers the round-trip time below its starting 500
    // ms.
    co_await b.peer.write(cmdACK, 1);
    co_await sleepFor(5ms);
    EXPECT_LT(b.sess->GetRTT(), 500ms) << "the answer to the current probe measures the round trip";
    // Probes of the peer are answered with the same serial.
    co_await b.peer.write(cmdNOP, 4242);
    // The ACK carries the peer's serial back unchanged.
    auto ack = co_await b.peer.read();
    EXPECT_EQ(ack.cmd, cmdACK);
    EXPECT_EQ(ack.sid, 4242u);
    b.sess->Close();

    // Without stream buffering nothing answers a probe.
    cfg.EnableStreamBuffer = false;
    auto quiet = withPeer(ex, true, cfg);
    co_await quiet.peer.read();  // its own probe
    co_await quiet.peer.write(cmdNOP, 5);
    // With stream buffering off, a SYN brings no reply frame either.
    co_await quiet.peer.write(cmdSYN, 2);  // something that is answered by nothing either
    co_await sleepFor(20ms);
    quiet.sess->Close();
    // The first thing after the close is the marker for a closed connection, so no ACK was sent.
    auto next = co_await quiet.peer.read();
    EXPECT_EQ(next.cmd, 255) << "no ACK came before the close";
  });
}

TEST(SessionTest, SilentPeerIsGivenUp) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config cfg = fastConfig();  // keep-alive timeout 60 ms
    auto start = Clock::now();
    auto b = withPeer(ex, true, cfg);
    co_await b.sess->GetDieCh().wait();
    auto waited = Clock::now() - start;
    // The lower bound sits just under the 60 ms time-out to allow for timer slack.
    EXPECT_GE(waited, 55ms);
    EXPECT_LT(waited, 2s);
    EXPECT_EQ(b.sess->closeReason(), CloseReason::keepAliveTimeout);

    // Peers that answer each other stay, for many time-out periods.
    auto [client, server] = sessionPair(ex, cfg);
    // 300 ms is five time-out periods. The two sessions stay open only because each answers the
    // other's probes.
    co_await sleepFor(300ms);
    EXPECT_FALSE(client->IsClosed());
    EXPECT_FALSE(server->IsClosed());
    EXPECT_LT(client->GetRTT(), 500ms) << "probes were answered";
    client->Close();
    server->Close();
  });
}

TEST(SessionTest, IdleLimitClosesAQuietSession) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config cfg = fastConfig();
    // With a 50 ms idle limit, an open stream that carries no data does not keep the session
    // alive.
    cfg.MaxIdleTimeout = 50ms;
    auto [client, server] = sessionPair(ex, cfg);
    auto a = co_await open(*client);
    co_await client->GetDieCh().wait();  // probes are no activity
    EXPECT_TRUE(client->IsClosed());
    EXPECT_EQ(client->closeReason(), CloseReason::idleTimeout);
    server->Close();
  });
}

TEST(SessionTest, ReceiveBudgetStopsAndResumesReading) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config cfg = SharedConfig();
    // 64 KiB of session budget, with stream buffering off so no PAUSE is involved. The long
    // keep-alive means only reading can restart the receiver.
    cfg.MaxReceiveBuffer = 64 * 1024;
    cfg.EnableStreamBuffer = false;
    cfg.KeepAliveInterval = 60s;  // no probe comes to wake the receiver meanwhile
    cfg.KeepAliveTimeout = 180s;
    auto [client, server] = sessionPair(ex, cfg);
    auto a = co_await open(*client);
    auto b = co_await accept(*server);
    // 512 KiB, eight times the budget. The byte pattern i * 7 makes lost or reordered data show in
    // the comparison.
    std::string data(512 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<char>(i * 7);
    auto written = std::make_shared<bool>(false);
    asio::co_spawn(
        ex,
        [a, data, written]() -> asio::awaitable<void> {
          co_await write(*a, data);
          *written = true;
        },
        asio::detached);
    co_await sleepFor(20ms);
    // A budget at or below zero means the receiver has stopped taking frames off the connection,
    // so the writer cannot finish.
    EXPECT_LE(server->budgetForTest(), 0) << "the budget ran out";
    EXPECT_FALSE(*written) << "and the receiver stopped reading";
    // Reading gives the budget back, and that alone restarts the receiver.
    b->setReadDeadline(std::chrono::steady_clock::now() + 5s);
    auto got = co_await readN(*b, data.size());
    EXPECT_TRUE(got == data) << "everything arrives once the reader reads";
    co_await sleepFor(5ms);
    // The writer completes only after the reader has drained everything and the receiver has moved
    // again.
    EXPECT_TRUE(*written);
    client->Close();
    server->Close();
  });
}

TEST(SessionTest, PauseAndResumeUnderAStalledReader) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto b = withPeer(ex, false, SharedConfig());  // 512 KiB per stream before PAUSE
    co_await b.peer.write(cmdSYN, 3);
    auto s = co_await accept(*b.sess);
    // Seventeen 32 KiB chunks come to 544 KiB, more than the 512 KiB the stream may hold unread.
    std::string chunk(32768, 'p');
    for (int i = 0; i < 17; ++i)
      co_await b.peer.write(cmdPSH, 3, chunk);  // 544 KiB unread
    auto pause = co_await b.peer.readData();
    EXPECT_EQ(pause.cmd, cmdPAUSE);
    EXPECT_EQ(pause.sid, 3u);
    // While the stream is already paused, more data does not produce a second PAUSE.
    co_await b.peer.write(cmdPSH, 3, chunk);  // still over the limit: no second PAUSE
    // Every payload is charged to the session budget. 2097152 minus 18 × 32768 leaves 1507328.
    const auto budget = SharedConfig().MaxReceiveBuffer - 18 * 32768;
    // Polls for up to about 500 ms until all the payloads have been charged.
    for (int i = 0; i < 500 && b.sess->budgetForTest() != budget; ++i)
      co_await sleepFor(1ms);
    EXPECT_EQ(b.sess->budgetForTest(), budget) << "all 18 payloads are in";
    // The reader catches up: one RESUME.
    co_await readN(*s, 18 * 32768);
    auto resume = co_await b.peer.readData();
    EXPECT_EQ(resume.cmd, cmdRESUME);
    EXPECT_EQ(resume.sid, 3u);
    s->close();
    auto fin = co_await b.peer.readData();
    EXPECT_EQ(fin.cmd, cmdFIN) << "no further PAUSE or RESUME";
    b.sess->Close();
  });
}

TEST(SessionTest, PausedWriterWaitsForResume) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto b = withPeer(ex, true, SharedConfig());
    auto s = co_await open(*b.sess);
    co_await b.peer.readData();  // SYN
    // The peer pauses the stream; the sleep lets the session take the PAUSE in before writing.
    co_await b.peer.write(cmdPAUSE, s->ID());
    co_await sleepFor(5ms);
    // While paused, a write with a deadline ends with a timeout and zero bytes sent.
    s->setWriteDeadline(Clock::now() + 30ms);
    auto [tec, tn] = co_await write(*s, "x");
    EXPECT_EQ(tec, utils::ErrorCode(utils::Errc::timeout));
    EXPECT_EQ(tn, 0u);
    // An empty deadline clears it, so the next write waits with no limit.
    s->setWriteDeadline({});
    auto done = std::make_shared<std::optional<conn::IoResult>>();
    asio::co_spawn(
        ex, [s, done]() -> asio::awaitable<void> { *done = co_await write(*s, "y"); }, asio::detached);
    co_await sleepFor(10ms);
    EXPECT_FALSE(*done) << "paused";
    // RESUME lets the waiting write through; its payload is the next data frame the peer sees.
    co_await b.peer.write(cmdRESUME, s->ID());
    auto f = co_await b.peer.readData();
    EXPECT_EQ(f.payload, "y");
    EXPECT_TRUE(*done && !std::get<0>(**done));
    b.sess->Close();
  });
}

// Streams whose readers stall, in both directions at once, are paused before
// they can starve the session: it goes on reading, so a live stream's round
// trips and the keep-alive go on too.
TEST(SessionTest, StalledReadersDoNotStarveTheSession) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Each stalled stream is flooded with 4 MiB from both ends, and nobody reads it.
    constexpr int kStalled = 48;
    auto [client, server] = sessionPair(ex, SharedConfig());
    // Writes 4 MiB in large writes that nobody will ever read.
    auto flood = [](StreamPtr s) -> asio::awaitable<void> {
      std::string block(256 * 1024, 'f');
      for (int i = 0; i < 16; ++i) {
        auto [ec, n] = co_await write(*s, block);
        if (ec) co_return;
      }
    };
    asio::co_spawn(
        ex,
        [server, ex, flood]() -> asio::awaitable<void> {
          for (;;) {
            auto s = co_await server->AcceptStream();
            if (!s) co_return;
            // The first byte tells the server what to do. "S" marks a stream the server floods
            // too; any other stream is echoed back in reads of up to 64 bytes.
            auto kind = co_await readN(**s, 1);
            if (kind == "S") {
              asio::co_spawn(ex, flood(*s), asio::detached);
              continue;
            }
            asio::co_spawn(
                ex,
                [s = *s]() -> asio::awaitable<void> {  // echo
                  for (;;) {
                    std::string buf(64, '\0');
                    auto [ec, n] = co_await conn::readSome(*s, asio::buffer(buf));
                    if (ec) co_return;
                    co_await write(*s, std::string_view(buf.data(), n));
                  }
                },
                asio::detached);
          }
        },
        asio::detached);
    std::vector<StreamPtr> stalled;
    for (int i = 0; i < kStalled; ++i) {
      auto s = co_await open(*client);
      co_await write(*s, "S");
      asio::co_spawn(ex, flood(s), asio::detached);
      stalled.push_back(s);
    }
    // 200 ms gives the floods time to fill the stream buffers and be paused.
    co_await sleepFor(200ms);  // the floods run into their pauses
    auto live = co_await open(*client);
    co_await write(*live, "L");
    int answered = 0;
    // Two hundred 8-byte round trips, each read with a 10 s deadline. A stalled session would show
    // as a time-out or a short count.
    for (int i = 0; i < 200; ++i) {
      live->setReadDeadline(Clock::now() + 10s);
      auto [wec, wn] = co_await write(*live, "ping-pon");
      if (wec) break;
      std::string got(8, '\0');
      auto [rec, rn] = co_await conn::readFull(*live, asio::buffer(got));
      if (rec || got != "ping-pon") break;
      ++answered;
    }
    EXPECT_EQ(answered, 200) << "the live stream stays answered";
    // Each budget is compared with the negated overdraft() value of its own session.
    EXPECT_GT(client->budgetForTest(), -client->overdraft()) << "the client kept reading";
    EXPECT_GT(server->budgetForTest(), -server->overdraft()) << "the server kept reading";
    EXPECT_FALSE(client->IsClosed());
    EXPECT_FALSE(server->IsClosed());
    client->Close();
    server->Close();
  });
}

TEST(SessionTest, DeadlinesAndCloseRead) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = sessionPair(ex, SharedConfig());
    auto a = co_await open(*client);
    auto b = co_await accept(*server);
    b->setReadDeadline(Clock::now() + 30ms);
    auto start = Clock::now();
    // Nothing is buffered, so the read waits for the whole 30 ms and then times out.
    auto [ec1, n1] = co_await readSome(*b);
    EXPECT_EQ(ec1, utils::ErrorCode(utils::Errc::timeout));
    EXPECT_GE(Clock::now() - start, 25ms);
    auto [ec2, n2] = co_await readSome(*b);
    EXPECT_EQ(ec2, utils::ErrorCode(utils::Errc::timeout)) << "a passed deadline fails at once";
    co_await write(*a, "data");
    co_await sleepFor(5ms);
    auto [ec3, n3] = co_await readSome(*b);
    EXPECT_FALSE(ec3) << "buffered data comes before a passed deadline";
    EXPECT_EQ(n3, 4u);
    b->setReadDeadline({});

    // Unread data is charged to the session budget: the six bytes of "unread" lower it by six.
    auto budget = server->budgetForTest();
    co_await write(*a, "unread");
    co_await sleepFor(5ms);
    EXPECT_EQ(server->budgetForTest(), budget - 6);
    EXPECT_TRUE(b->CloseRead().has_value());
    EXPECT_EQ(server->budgetForTest(), budget) << "unread data goes back to the budget";
    auto [ec4, n4] = co_await readSome(*b);
    // After CloseRead, reads fail with broken pipe.
    EXPECT_EQ(ec4, utils::ErrorCode(utils::Errc::brokenPipe));
    client->Close();
    server->Close();
    // Left out of the session by CloseRead, the stream only learns of its
    // death when its FIN cannot go: closing says so.
    EXPECT_EQ(b->close(), utils::ErrorCode(utils::Errc::brokenPipe));
  });
}

TEST(SessionTest, ClosingTheWriteSideEndsARunningWrite) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto b = withPeer(ex, true, SharedConfig());
    auto s = co_await open(*b.sess);
    co_await b.peer.readData();  // SYN
    // The raw peer does not read: the write stalls once the socket is full.
    std::string big(8 << 20, 'w');
    auto done = std::make_shared<std::optional<conn::IoResult>>();
    asio::co_spawn(
        ex, [s, &big, done]() -> asio::awaitable<void> { *done = co_await writeOnce(*s, big); },
        asio::detached);
    co_await sleepFor(20ms);
    EXPECT_FALSE(*done);
    // closeWrite ends the waiting write with broken pipe. The write reports zero bytes even though
    // some frames already went out.
    s->closeWrite();
    co_await sleepFor(5ms);
    EXPECT_TRUE(*done);
    if (*done) {
      EXPECT_EQ(std::get<0>(**done), utils::ErrorCode(utils::Errc::brokenPipe));
      EXPECT_EQ(std::get<1>(**done), 0u);
    }
    // The frame on its way is finished from a copy, so the wire stays framed:
    // PSH frames, then the FIN.
    std::size_t psh = 0;
    for (;;) {
      auto f = co_await b.peer.readData();
      if (f.cmd != cmdPSH) {
        EXPECT_EQ(f.cmd, cmdFIN);
        break;
      }
      // No frame is bigger than the shared frame size, and no payload bytes are mixed up.
      EXPECT_LE(f.payload.size(), 32768u);
      EXPECT_EQ(f.payload, std::string(f.payload.size(), 'w'));
      ++psh;
    }
    EXPECT_GT(psh, 0u);
    b.sess->Close();
  });
}

// A connection whose writes wait for the test to let them through, so the
// order in which the send task writes frames can be watched.
class GatedConn final : public conn::Conn {
 public:
  // Wraps a real connection. Reads pass straight through, while writes are held back until the
  // test lets them go.
  explicit GatedConn(conn::ConnPtr inner) : inner_(std::move(inner)) {}
  executor_type get_executor() override { return inner_->get_executor(); }
  void asyncReadSome(asio::mutable_buffer b, conn::IoHandler h) override {
    inner_->asyncReadSome(b, std::move(h));
  }
  // The scatter buffers are joined into one string and queued with their handler. Once the gate is
  // open, the write is let through at once.
  void asyncWriteSome(conn::ConstBuffers b, conn::IoHandler h) override {
    std::string frame;
    for (const auto& x : b)
      frame.append(static_cast<const char*>(x.data()), x.size());
    pending_.emplace_back(std::move(frame), std::move(h));
    if (open_) release();
  }
  // Close passes through to the inner connection. The addresses are empty and the deadlines are
  // ignored, since the test needs neither.
  conn::ErrorCode close() override { return inner_->close(); }
  conn::ErrorCode closeWrite() override { return inner_->closeWrite(); }
  conn::Addr localAddr() const override { return {}; }
  conn::Addr remoteAddr() const override { return {}; }
  void setReadDeadline(conn::Deadline) override {}
  void setWriteDeadline(conn::Deadline) override {}

  // Lets every queued write through, and every later one as soon as it arrives.
  void open() {
    open_ = true;
    release();
  }
  void releaseOne() { release(1); }
  std::vector<std::uint8_t> commands;  // of the frames written, in order (whole writes assumed)

 private:
  // Lets up to max queued writes go, oldest first. For each write it walks the headers: command at
  // byte 1, payload length at bytes 2–3 little-endian, then skips header plus payload. The data is
  // not passed on to the inner connection. Each handler is posted to the executor, reporting the
  // full size as written, so it never runs inside the call that let it go.
  void release(std::size_t max = SIZE_MAX) {
    for (; max > 0 && !pending_.empty(); --max) {
      auto [frame, h] = std::move(pending_.front());
      pending_.pop_front();
      // A write may carry several frames: note each one's command.
      for (std::size_t at = 0; at + kHeaderSize <= frame.size();) {
        commands.push_back(static_cast<std::uint8_t>(frame[at + 1]));
        at += kHeaderSize +
              (static_cast<std::uint8_t>(frame[at + 2]) | static_cast<std::uint8_t>(frame[at + 3]) << 8);
      }
      asio::post(get_executor(),
                 [h = std::move(h), n = frame.size()]() mutable { std::move(h)(conn::ErrorCode{}, n); });
    }
  }
  conn::ConnPtr inner_;
  bool open_ = false;
  // Writes held at the gate, each with the handler to complete once it is let through.
  std::deque<std::pair<std::string, conn::IoHandler>> pending_;
};

TEST(SessionTest, ControlFramesOvertakeQueuedData) {
  runLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = connPair(ex);
    auto gated = std::make_shared<GatedConn>(a);
    Config cfg = SharedConfig();
    auto sess = *Session::Server(gated, &cfg);
    RawPeer peer(b);
    // Three streams from the peer give three sources of data frames for the server.
    for (std::uint32_t id : {1u, 3u, 5u})
      co_await peer.write(cmdSYN, id);
    std::vector<StreamPtr> streams;
    for (int i = 0; i < 3; ++i)
      streams.push_back(co_await accept(*sess));
    co_await sleepFor(5ms);
    gated->releaseOne();  // the start-up probe
    auto write1 = [](StreamPtr s) -> asio::awaitable<void> { co_await write(*s, "d"); };
    // One data frame is taken and held at the gate; two more wait in the data
    // queue. Then a probe from the peer asks for an ACK.
    asio::co_spawn(ex, write1(streams[0]), asio::detached);
    // The pause lets the first data frame reach the gate before the others are queued.
    co_await sleepFor(5ms);
    asio::co_spawn(ex, write1(streams[1]), asio::detached);
    asio::co_spawn(ex, write1(streams[2]), asio::detached);
    co_await sleepFor(5ms);
    // A probe from the peer, which the server must answer with an ACK.
    co_await peer.write(cmdNOP, 99);
    co_await sleepFor(5ms);
    // Opening the gate lets the held frame and the queued ones go, in the order the send task
    // gives them.
    gated->open();
    co_await sleepFor(10ms);
    // After the probe: the data frame that was already taken, the ACK, and
    // only then the queued data.
    EXPECT_EQ(gated->commands, (std::vector<std::uint8_t>{cmdNOP, cmdPSH, cmdACK, cmdPSH, cmdPSH}));
    sess->Close();
  });
}

// Many streams, random reader stalls: every byte arrives, in order, once.
TEST(SessionTest, StressManyStreamsWithStallingReaders) {
  runLoop(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        constexpr int kStreams = 16;
        constexpr std::size_t kPerStream = 16 << 20;  // 256 MiB in all
        auto [client, server] = sessionPair(ex, SharedConfig());
        auto remaining = std::make_shared<int>(kStreams);
        auto failures = std::make_shared<int>(0);
        auto pattern = [](int stream, std::size_t offset) {
          // Each byte depends on the stream and the offset, and the offset >> 12 term changes
          // every 4096 bytes. A byte from the wrong stream or place therefore fails the check.
          return static_cast<char>((offset * 131 + stream * 17 + (offset >> 12)) & 0xff);
        };
        // Accept while the streams are opened: an unaccepted stream's data
        // would hold the receive budget and stop everything.
        asio::co_spawn(
            ex,
            [=]() -> asio::awaitable<void> {
              for (int i = 0; i < kStreams; ++i) {
                auto s = co_await accept(*server);
                // Client ids are 3, 5, 7 and so on, in opening order, so (id - 3) / 2 matches the
                // writer's index. For example, id 7 gives index 2.
                int index = static_cast<int>((s->ID() - 3) / 2);
                asio::co_spawn(
                    ex,
                    [s, index, pattern, remaining, failures]() -> asio::awaitable<void> {
                      // Seeded per stream so the run repeats. Reads take 1 to 65536 bytes, and
                      // about one read in 64 first sleeps for up to 19 ms.
                      std::mt19937 rng(100 + index);
                      std::string buf(65536, '\0');
                      std::size_t off = 0;
                      for (;;) {
                        if (rng() % 64 == 0) co_await sleepFor(std::chrono::milliseconds(rng() % 20));
                        auto [ec, n] =
                            co_await conn::readSome(*s, asio::buffer(buf.data(), 1 + rng() % buf.size()));
                        for (std::size_t k = 0; k < n; ++k) {
                          // Only the first wrong byte of a read is counted.
                          if (buf[k] != pattern(index, off + k)) {
                            ++*failures;
                            break;
                          }
                        }
                        off += n;
                        // The loop ends on the first error, including end of file after the
                        // writer's CloseWrite. Exactly kPerStream bytes must have arrived.
                        if (ec) break;
                      }
                      if (off != kPerStream) ++*failures;
                      --*remaining;
                    },
                    asio::detached);
              }
            },
            asio::detached);
        for (int i = 0; i < kStreams; ++i) {
          auto s = co_await open(*client);
          asio::co_spawn(
              ex,
              [s, i, pattern]() -> asio::awaitable<void> {
                std::mt19937 rng(i);
                std::string buf;
                for (std::size_t off = 0; off < kPerStream;) {
                  // Writes of 1 to 100000 bytes, the last one cut down to what is left.
                  std::size_t n = std::min<std::size_t>(kPerStream - off, 1 + rng() % 100000);
                  buf.resize(n);
                  for (std::size_t k = 0; k < n; ++k)
                    buf[k] = pattern(i, off + k);
                  auto [ec, w] = co_await write(*s, buf);
                  if (ec) co_return;
                  off += n;
                }
                // CloseWrite after the last byte is what gives the reader its end of file.
                co_await s->CloseWrite();
              },
              asio::detached);
        }
        // Polls until every reader has finished. runLoop allows 600 s for the whole run.
        while (*remaining > 0)
          co_await sleepFor(20ms);
        EXPECT_EQ(*failures, 0);
        client->Close();
        server->Close();
      },
      std::chrono::seconds(600));
}

}  // namespace
}  // namespace korlan::fenx
