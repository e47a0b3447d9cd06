// fenx-bench: the stream multiplexer against the bare socket, in two
// processes over a Unix stream socket. The parent opens and writes (client
// role), the child accepts and reads (server role). One JSON line per run.
//
//   fenx-bench --impl fenx|raw --mode bulk --streams 16 --bytes 1073741824
//   fenx-bench --impl fenx|raw --mode rr --streams 1 --count 100000
//   fenx-bench --impl fenx|raw --mode open --count 100000 [--streams 16]
//   fenx-bench --impl fenx|raw --mode idle --streams 10000
//
// "raw" runs the same workload straight over sockets: one socket pair per
// stream for bulk, rr and idle, a fresh connection per open.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "conn/io.hpp"
#include "conn/unix.hpp"
#include "fenx/session.hpp"
#include "fenx/stream.hpp"
#include "utils/event_loop.hpp"

namespace asio = boost::asio;
using namespace korlan;
using Clock = std::chrono::steady_clock;

namespace {

// Defaults for a run. `streams` is checked to be positive, so it can divide. `bytes` and `count`
// are split evenly over the streams and any remainder is dropped, and the client and server sides
// each compute the same split.
struct Options {
  std::string impl = "fenx";
  std::string mode = "bulk";
  int streams = 1;
  std::size_t bytes = 1 << 30;
  std::size_t count = 100000;
};

// Upper bound of one bulk write call; the last write of a stream can be shorter. It is reported as
// "chunk".
constexpr std::size_t kChunk = 32768;
// Upper bound of one bulk readSome on the server; a read never asks for more than the stream still
// owes.
constexpr std::size_t kReadBuffer = 64 * 1024;
// Size of each rr message, the same in both directions, since the server echoes it back.
constexpr std::size_t kPingSize = 64;

// Reads the second field of /proc/self/statm, resident pages, and scales it by the page size: 2500
// pages × 4096 gives 10240000 bytes. If the file cannot be read, both fields stay 0 and the result
// is 0.
long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Ends the process with status 1 without unwinding. In the child, that status makes the parent's
// main return 1.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fenx-bench: %s\n", what.c_str());
  std::exit(1);
}

// Where the streams of a run come from: a multiplexer session, or plain
// sockets (a set of socket pairs made before the fork, or a listener).
class Transport {
 public:
  virtual ~Transport() = default;
  // The client side only calls open and the server side only calls accept; each call yields one
  // new stream.
  virtual asio::awaitable<conn::ConnPtr> open() = 0;
  virtual asio::awaitable<conn::ConnPtr> accept() = 0;
};

class FenxTransport final : public Transport {
 public:
  // Wraps the single socket that carries every stream into a session whose role follows `client`.
  // A failed setup ends the process.
  FenxTransport(conn::ConnPtr c, bool client) {
    auto s = client ? fenx::Session::Client(std::move(c), &fenx::SharedConfig())
                    : fenx::Session::Server(std::move(c), &fenx::SharedConfig());
    if (!s) die(s.error().text());
    sess_ = *s;
  }
  // runSide resets the transport right after io.run returns, so Close runs while the io_context
  // still exists.
  ~FenxTransport() override { sess_->Close(); }
  // Any failure to open aborts the whole process, so a JSON line is printed only when every stream
  // worked.
  asio::awaitable<conn::ConnPtr> open() override {
    auto s = co_await sess_->Open();
    if (!s) die("open: " + s.error().text());
    co_return *s;
  }
  asio::awaitable<conn::ConnPtr> accept() override {
    auto s = co_await sess_->Accept();
    if (!s) die("accept: " + s.error().text());
    co_return *s;
  }

 private:
  std::shared_ptr<fenx::Session> sess_;
};

// Pre-made socket pairs: stream i is pair i.
class PairsTransport final : public Transport {
 public:
  // Takes over each descriptor. main fills the client and server vectors in the same loop, so
  // index i on both sides is the two ends of one socket pair.
  PairsTransport(asio::any_io_executor ex, std::vector<int> fds) {
    for (int fd : fds) {
      conn::UnixConn::Socket s(ex);
      s.assign(asio::local::stream_protocol(), fd);
      conns_.push_back(std::make_shared<conn::UnixConn>(std::move(s)));
    }
  }
  // open and accept share the same counter, so each side uses the pairs in order. at() throws if a
  // run asks for more streams than there are pairs.
  asio::awaitable<conn::ConnPtr> open() override { co_return conns_.at(next_++); }
  asio::awaitable<conn::ConnPtr> accept() override { co_return conns_.at(next_++); }

 private:
  std::vector<conn::ConnPtr> conns_;
  std::size_t next_ = 0;
};

// A fresh connection per stream, to a listener of the child.
class DialTransport final : public Transport {
 public:
  // Only the side with `listen` creates the listener, with mode 0600 on the path. The other side
  // only dials, and its listener_ stays null.
  DialTransport(asio::any_io_executor ex, std::string path, bool listen) : ex_(ex), path_(std::move(path)) {
    if (listen) {
      auto l = conn::UnixListener::listen(ex, path_, 0600);
      if (!l) die(l.error().text());
      listener_ = std::move(*l);
    }
  }
  asio::awaitable<conn::ConnPtr> open() override {
    conn::UnixConn::Socket s(ex_);
    // A failed connect throws here rather than going through die.
    co_await s.async_connect(asio::local::stream_protocol::endpoint(path_), asio::use_awaitable);
    co_return std::make_shared<conn::UnixConn>(std::move(s));
  }
  asio::awaitable<conn::ConnPtr> accept() override {
    // Valid only on the listening side; on the dialing side listener_ is null.
    auto c = co_await listener_->accept();
    if (!c) die(c.error().text());
    co_return *c;
  }

 private:
  asio::any_io_executor ex_;
  std::string path_;
  std::unique_ptr<conn::UnixListener> listener_;
};

// readFull must fill all n bytes; end of stream before that counts as an error and ends the
// process.
asio::awaitable<void> readExactly(conn::Conn& c, char* p, std::size_t n) {
  auto [ec, got] = co_await conn::readFull(c, asio::buffer(p, n));
  if (ec) die("read: " + ec.message());
}

asio::awaitable<void> writeExactly(conn::Conn& c, const char* p, std::size_t n) {
  auto [ec, put] = co_await conn::writeAll(c, asio::buffer(p, n));
  if (ec) die("write: " + ec.message());
}

// Runs `n` tasks at once and waits for all of them.
template <typename Task>
asio::awaitable<void> all(int n, Task task) {
  // Every task runs on this coroutine's executor. `left` and `done` live in this frame, which
  // outlives the tasks because it waits for the last one. The timer never expires on its own: the
  // last task's cancel completes the wait, and as_tuple absorbs operation_aborted. With n = 0
  // nothing is spawned and the wait is skipped.
  auto ex = co_await asio::this_coro::executor;
  int left = n;
  asio::steady_timer done(ex, asio::steady_timer::time_point::max());
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        ex,
        [&, i]() -> asio::awaitable<void> {
          co_await task(i);
          if (--left == 0) done.cancel();
        },
        asio::detached);
  }
  if (left > 0) co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// ---- client side (parent): opens, writes, measures, prints.

asio::awaitable<void> clientBulk(Transport& t, const Options& o) {
  std::vector<char> chunk(kChunk, 'b');
  // Integer division drops the remainder: 1073741824 bytes over 3 streams gives 357913941 bytes
  // each. The reported total is then 1073741823.
  const std::size_t perStream = o.bytes / o.streams;
  auto start = Clock::now();
  co_await all(o.streams, [&](int) -> asio::awaitable<void> {
    auto c = co_await t.open();
    for (std::size_t sent = 0; sent < perStream;) {
      std::size_t n = std::min(kChunk, perStream - sent);
      co_await writeExactly(*c, chunk.data(), n);
      sent += n;
    }
    char ack;
    co_await readExactly(*c, &ack, 1);  // the reader has every byte
  });
  // The time covers the opens, all the writes and the one-byte acknowledgement from every stream.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t total = perStream * o.streams;
  fmt::print(
      R"({{"impl":"{}","mode":"bulk","streams":{},"bytes":{},"chunk":{},"seconds":{:.4f},"MBps":{:.1f}}})"
      "\n",
      o.impl, o.streams, total, kChunk, secs, total / secs / 1e6);
}

asio::awaitable<void> clientRR(Transport& t, const Options& o) {
  std::vector<double> rtts;
  // All streams append to this one vector. They run interleaved on one thread.
  rtts.reserve(o.count);
  // count 100000 over 3 streams gives 33333 round trips each, so 99999 samples are reported.
  const std::size_t perStream = o.count / o.streams;
  auto start = Clock::now();
  co_await all(o.streams, [&](int) -> asio::awaitable<void> {
    auto c = co_await t.open();
    char buf[kPingSize] = {};
    for (std::size_t i = 0; i < perStream; ++i) {
      auto t0 = Clock::now();
      co_await writeExactly(*c, buf, kPingSize);
      co_await readExactly(*c, buf, kPingSize);
      // One sample covers the write and the whole echoed reply, in microseconds.
      rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  });
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print(
      R"({{"impl":"{}","mode":"rr","streams":{},"count":{},"rtt_us_p50":{:.1f},"rtt_us_p99":{:.1f},"rps":{:.0f}}})"
      "\n",
      o.impl, o.streams, rtts.size(), percentile(rtts, 0.5), percentile(rtts, 0.99), rtts.size() / secs);
}

// Each of --streams openers (1 by default) opens count/streams streams in turn.
asio::awaitable<void> clientOpen(Transport& t, const Options& o) {
  // A stream counts as opened only once one byte has gone to the server and come back.
  const std::size_t perOpener = o.count / o.streams;
  auto start = Clock::now();
  co_await all(o.streams, [&](int) -> asio::awaitable<void> {
    for (std::size_t i = 0; i < perOpener; ++i) {
      auto c = co_await t.open();
      char b = 'o';
      co_await writeExactly(*c, &b, 1);
      co_await readExactly(*c, &b, 1);
      c->close();
    }
  });
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t total = perOpener * o.streams;
  fmt::print(R"({{"impl":"{}","mode":"open","count":{},"openers":{},"opens_per_s":{:.0f}}})"
             "\n",
             o.impl, total, o.streams, total / secs);
}

asio::awaitable<void> clientIdle(Transport& t, const Options& o) {
  // Residency is sampled before the first open and after the last. The growth divided by the
  // stream count is the client's figure per stream.
  long before = residentBytes();
  std::vector<conn::ConnPtr> held;
  for (int i = 0; i < o.streams; ++i)
    held.push_back(co_await t.open());
  long after = residentBytes();
  // The server reports its own growth on the first stream once it holds all.
  char report[64] = {};
  // A single readSome is expected to carry the whole figure. The zeroed buffer, read to at most 63
  // bytes, stays NUL-terminated for atof, which yields 0 on text it cannot parse.
  auto [ec, n] = co_await conn::readSome(*held.front(), asio::buffer(report, sizeof report - 1));
  if (ec) die("idle report: " + ec.message());
  double server = std::atof(report);
  fmt::print(
      R"({{"impl":"{}","mode":"idle","streams":{},"client_bytes_per_stream":{:.0f},"server_bytes_per_stream":{:.0f}}})"
      "\n",
      o.impl, o.streams, static_cast<double>(after - before) / o.streams, server);
}

// ---- server side (child): accepts, reads, answers.

asio::awaitable<void> serverBulk(Transport& t, const Options& o) {
  // Must match clientBulk's split; both processes hold the same Options, because they were parsed
  // before the fork.
  const std::size_t perStream = o.bytes / o.streams;
  co_await all(o.streams, [&](int) -> asio::awaitable<void> {
    auto c = co_await t.accept();
    std::vector<char> buf(kReadBuffer);
    for (std::size_t got = 0; got < perStream;) {
      auto [ec, n] =
          co_await conn::readSome(*c, asio::buffer(buf.data(), std::min(buf.size(), perStream - got)));
      if (ec) die("bulk read: " + ec.message());
      got += n;
    }
    // Sent only after every byte of this stream is in, which is what the client's timing waits
    // for.
    char ack = 'k';
    co_await writeExactly(*c, &ack, 1);
  });
}

asio::awaitable<void> serverRR(Transport& t, const Options& o) {
  const std::size_t perStream = o.count / o.streams;
  co_await all(o.streams, [&](int) -> asio::awaitable<void> {
    auto c = co_await t.accept();
    char buf[kPingSize];
    for (std::size_t i = 0; i < perStream; ++i) {
      co_await readExactly(*c, buf, kPingSize);
      co_await writeExactly(*c, buf, kPingSize);
    }
  });
}

asio::awaitable<void> serverOpen(Transport& t, const Options& o) {
  // The same total the client opens: count 100000 with 3 openers gives 33333 × 3 = 99999, and with
  // 16 openers 6250 × 16 = 100000.
  const std::size_t total = o.count / o.streams * o.streams;
  auto ex = co_await asio::this_coro::executor;
  std::size_t echoed = 0;
  asio::steady_timer allEchoed(ex, asio::steady_timer::time_point::max());
  // Accepts one stream at a time and hands each echo to its own coroutine, so the next accept does
  // not wait on an echo.
  for (std::size_t i = 0; i < total; ++i) {
    auto c = co_await t.accept();
    asio::co_spawn(
        ex,
        [c, &echoed, &allEchoed, total]() -> asio::awaitable<void> {
          char b;
          co_await readExactly(*c, &b, 1);
          co_await writeExactly(*c, &b, 1);
          c->close();
          if (++echoed == total) allEchoed.cancel();
        },
        asio::detached);
  }
  // Echoes can finish while accept is suspended, so all of them may already be done here. In that
  // case the wait is skipped.
  if (echoed < total) co_await allEchoed.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> serverIdle(Transport& t, const Options& o) {
  // Measures the growth while all streams are accepted and held. The figure per stream goes back
  // as decimal text on the first stream.
  long before = residentBytes();
  std::vector<conn::ConnPtr> held;
  for (int i = 0; i < o.streams; ++i)
    held.push_back(co_await t.accept());
  long after = residentBytes();
  std::string report = fmt::format("{:.0f}", static_cast<double>(after - before) / o.streams);
  co_await writeExactly(*held.front(), report.data(), report.size());
  // Hold the streams until the client has its figure and goes away.
  char b;
  // Returns on the client's close (end of stream or an error, both ignored) or on any byte it
  // sends. `held` keeps every stream open until then.
  co_await conn::readSome(*held.front(), asio::buffer(&b, 1));
}

// Any mode other than bulk, rr or open runs idle; main only accepts these four.
asio::awaitable<void> run(Transport& t, const Options& o, bool client) {
  // One co_await per branch: GCC 12 miscompiles co_await on a ?: of awaitables.
  if (o.mode == "bulk") {
    if (client) {
      co_await clientBulk(t, o);
    } else {
      co_await serverBulk(t, o);
    }
  } else if (o.mode == "rr") {
    if (client) {
      co_await clientRR(t, o);
    } else {
      co_await serverRR(t, o);
    }
  } else if (o.mode == "open") {
    if (client) {
      co_await clientOpen(t, o);
    } else {
      co_await serverOpen(t, o);
    }
  } else {
    if (client) {
      co_await clientIdle(t, o);
    } else {
      co_await serverIdle(t, o);
    }
  }
}

void runSide(const Options& o, bool client, int fenxFd, const std::vector<int>& pairFds,
             const std::string& path) {
  // A single-threaded io_context, which the shared counters and vectors in the tasks rely on.
  asio::io_context io(utils::kOneThread);
  std::unique_ptr<Transport> t;
  // fenx carries every stream over one inherited socket. Raw open dials a fresh connection per
  // stream; the other raw modes use the pre-made pairs.
  if (o.impl == "fenx") {
    conn::UnixConn::Socket s(io);
    s.assign(asio::local::stream_protocol(), fenxFd);
    t = std::make_unique<FenxTransport>(std::make_shared<conn::UnixConn>(std::move(s)), client);
  } else if (o.mode == "open") {
    // The child serves raw open runs itself in main before runSide, so this branch is reached by
    // the parent, which only dials.
    t = std::make_unique<DialTransport>(io.get_executor(), path, !client);
  } else {
    t = std::make_unique<PairsTransport>(io.get_executor(), pairFds);
  }
  // Set only if run returns normally. io.stop() then ends io.run at once, even with detached tasks
  // still pending.
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await run(*t, o, client);
        finished = true;
        io.stop();
      },
      asio::detached);
  io.run();
  // die exits without destroying locals, so the transport (and the session's Close) is released
  // before the check.
  t.reset();
  if (!finished) die("the run did not finish");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app("Stream multiplexer benchmark: fenx against the bare socket", "fenx-bench");
  app.add_option("--impl", o.impl, "fenx or raw")->check(CLI::IsMember({"fenx", "raw"}));
  app.add_option("--mode", o.mode, "bulk, rr, open or idle")
      ->check(CLI::IsMember({"bulk", "rr", "open", "idle"}));
  // A positive stream count keeps every division by `streams` defined.
  app.add_option("--streams", o.streams, "streams in parallel (open: openers in parallel)")
      ->check(CLI::PositiveNumber);
  // Not range-checked. A count below the stream count gives zero work per stream, for example
  // count 10 over 16 openers opens nothing and reports 0 opens.
  app.add_option("--bytes", o.bytes, "bulk: bytes in all");
  app.add_option("--count", o.count, "rr: round trips in all; open: streams opened");
  CLI11_PARSE(app, argc, argv);
  // Raw runs use a socket pair per stream.
  rlimit nofile{};
  // Raises the soft open-file limit to the hard one; raw runs make two descriptors per stream
  // before forking. Failures here are not checked.
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  // -1 stays in place for raw runs, where the close calls on it just fail.
  int fenxPair[2] = {-1, -1};
  std::vector<int> clientFds, serverFds;
  // Built from the parent's pid before the fork, so both processes use the same path, and the
  // parent unlinks it at the end.
  std::string path = fmt::format("/tmp/fenx-bench-{}.sock", getpid());
  if (o.impl == "fenx") {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fenxPair) != 0) die("socketpair");
  } else if (o.mode != "open") {
    // Made before the fork so both processes inherit every pair. p[0] goes to the client and p[1]
    // to the server.
    for (int i = 0; i < o.streams; ++i) {
      int p[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) die("socketpair (raise ulimit -n?)");
      clientFds.push_back(p[0]);
      serverFds.push_back(p[1]);
    }
  }
  // The child writes one byte once it is ready. The parent blocks on it, so in raw open mode the
  // listener exists before the first dial. If the child dies first, the read sees end of file and
  // the parent goes on.
  int ready[2];
  if (pipe(ready) != 0) die("pipe");
  // Empties stdout's buffer so that nothing buffered is printed again by the child.
  std::fflush(stdout);
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    // The child drops the parent's ends. When the child exits, the parent's reads on these sockets
    // then see end of file.
    close(fenxPair[0]);
    for (int fd : clientFds)
      close(fd);
    close(ready[0]);
    // Raw open needs the listener bound before signalling, so the child builds it here first.
    if (o.impl == "raw" && o.mode == "open") {
      // Listen before the parent dials.
      asio::io_context io(utils::kOneThread);
      DialTransport listening(io.get_executor(), path, true);
      (void)write(ready[1], "r", 1);
      close(ready[1]);
      bool finished = false;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            co_await serverOpen(listening, o);
            finished = true;
          },
          asio::detached);
      io.run();
      // _exit skips stdio flushing; the child writes nothing to stdout.
      _exit(finished ? 0 : 1);
    }
    (void)write(ready[1], "r", 1);
    close(ready[1]);
    runSide(o, false, fenxPair[1], serverFds, path);
    // Failures inside runSide exit with 1 through die; reaching here means success.
    _exit(0);
  }
  // The parent drops the child's ends, so only the child holds them.
  close(fenxPair[1]);
  for (int fd : serverFds)
    close(fd);
  close(ready[1]);
  char r;
  (void)read(ready[0], &r, 1);
  close(ready[0]);
  runSide(o, true, fenxPair[0], clientFds, path);
  int status = 0;
  // The run succeeds only if the child also exited with status 0.
  waitpid(child, &status, 0);
  // In modes that never created the socket file, this unlink just fails.
  unlink(path.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
