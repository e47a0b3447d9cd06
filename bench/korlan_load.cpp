// korlan-load: an HTTP/1.1 load generator over a Unix socket. One JSON line.
//
//   korlan-load --sock /var/run/korlan/daemon.sock --path /api/test/ --connections 32 --seconds 10
//       C keep-alive connections send GETs of one path for D seconds.
//   korlan-load --sock ... --path /api/webvirtcloud/test/ --connections 10000 --hold
//       opens C connections, makes one request on each, and holds them all
//       open until standard input closes (for memory measurements).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "conn/io.hpp"
#include "conn/unix.hpp"
#include "utils/event_loop.hpp"

namespace asio = boost::asio;
using namespace korlan;
using Clock = std::chrono::steady_clock;

namespace {

// Defaults for a run. `connections` is checked to be positive; `seconds` is not checked.
struct Options {
  std::string sock = "/var/run/korlan/daemon.sock";
  std::string path = "/api/test/";
  int connections = 32;
  double seconds = 10;
  bool hold = false;
};

// Shared by every connection's coroutine on the one thread. A latency is recorded per successful
// request. `errors` counts failed dials and failed requests alike.
struct Stats {
  std::vector<std::uint32_t> latencies;  // microseconds
  std::size_t errors = 0;
};

// Reads one response (head and Content-Length body) from `c`; `buf` keeps
// what was read beyond it. False on a failure.
asio::awaitable<bool> readResponse(conn::Conn& c, std::string& buf) {
  char chunk[16384];
  for (;;) {
    // Only once the blank line that ends the head has arrived is Content-Length looked for,
    // case-insensitively; the last such header wins. With none, the body length is 0.
    if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
      std::size_t length = 0;
      auto head = std::string_view(buf).substr(0, end);
      for (std::size_t at = 0; at < head.size();) {
        auto eol = head.find("\r\n", at);
        auto line = head.substr(at, eol == std::string_view::npos ? head.npos : eol - at);
        // Requires at least one byte after the colon. strtoul skips leading blanks, so
        // "Content-Length: 12" gives 12.
        if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
          length = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
        }
        if (eol == std::string_view::npos) break;
        at = eol + 2;
      }
      // Complete once the head, its four-byte terminator and the body are all buffered: a head
      // ending at offset 100 with a 12-byte body needs 116 bytes. Only the "HTTP/1.1 " prefix is
      // checked, not the status code. Bytes past the response stay in `buf`.
      if (buf.size() >= end + 4 + length) {
        const bool ok = buf.compare(0, 9, "HTTP/1.1 ") == 0;
        buf.erase(0, end + 4 + length);
        co_return ok;
      }
    }
    // End of stream or any read error before a full response returns false.
    auto [ec, n] = co_await conn::readSome(c, asio::buffer(chunk));
    if (ec) co_return false;
    buf.append(chunk, n);
  }
}

asio::awaitable<conn::ConnPtr> dial(const Options& o) {
  // Waits at most 10 seconds; any failure becomes a null pointer.
  auto c = co_await conn::dialUnix(co_await asio::this_coro::executor, o.sock, std::chrono::seconds(10));
  co_return c ? *c : nullptr;
}

asio::awaitable<void> loadOne(const Options& o, Clock::time_point end, Stats& stats) {
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", o.path);
  auto c = co_await dial(o);
  std::string buf;
  // A failed dial counts one error and redials at once. A failed request counts one error, then
  // closes the connection and drops its leftover bytes, so the next pass starts fresh.
  while (Clock::now() < end) {
    if (!c) {
      ++stats.errors;
      c = co_await dial(o);
      continue;
    }
    // The latency spans the write and the whole response. A request started just before `end` can
    // finish after it.
    auto t0 = Clock::now();
    auto [ec, n] = co_await conn::writeAll(*c, asio::buffer(request));
    bool ok = !ec;
    if (ok) ok = co_await readResponse(*c, buf);
    if (!ok) {
      ++stats.errors;
      c->close();
      c = nullptr;
      buf.clear();
      continue;
    }
    stats.latencies.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
  }
  if (c) c->close();
}

// nth_element reorders the caller's vector in place and picks index floor(p·n), clamped: 1000
// samples at p = 0.99 give index 990.
double percentile(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return 0;
  auto k = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

asio::awaitable<void> load(const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  Stats stats;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  // The last connection to finish cancels `done`, whose wait is otherwise unbounded. as_tuple
  // absorbs the operation_aborted.
  int running = o.connections;
  asio::steady_timer done(ex, Clock::time_point::max());
  for (int i = 0; i < o.connections; ++i) {
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await loadOne(o, end, stats);
          if (--running == 0) done.cancel();
        },
        asio::detached);
  }
  co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
  // Measured up to when the last connection finishes, which can exceed --seconds.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  auto requests = stats.latencies.size();
  fmt::print(
      R"({{"path":"{}","connections":{},"seconds":{:.2f},"requests":{},"rps":{:.0f},"lat_us_p50":{},"lat_us_p99":{},"errors":{}}})"
      "\n",
      o.path, o.connections, secs, requests, requests / secs, percentile(stats.latencies, 0.5),
      percentile(stats.latencies, 0.99), stats.errors);
}

// Opens the connections a few hundred at a time, so the listener's backlog
// never overflows, then holds them.
asio::awaitable<void> hold(const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", o.path);
  std::vector<conn::ConnPtr> held;
  std::size_t errors = 0;
  constexpr int kBatch = 256;
  // A batch must finish before the next one starts: 1000 connections go as 256, 256, 256 and 232.
  for (int base = 0; base < o.connections; base += kBatch) {
    int n = std::min(kBatch, o.connections - base);
    int left = n;
    asio::steady_timer done(ex, Clock::time_point::max());
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto c = co_await dial(o);
            std::string buf;
            bool ok = c != nullptr;
            if (ok) {
              auto [ec, w] = co_await conn::writeAll(*c, asio::buffer(request));
              ok = !ec;
            }
            if (ok) ok = co_await readResponse(*c, buf);
            if (ok) {
              // Holding the pointer keeps the connection open after its one request.
              held.push_back(c);
            } else {
              ++errors;
            }
            if (--left == 0) done.cancel();
          },
          asio::detached);
    }
    co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  fmt::print(R"({{"path":"{}","connections":{},"held":{},"errors":{}}})"
             "\n",
             o.path, o.connections, held.size(), errors);
  // Flushed so that a reader sees the figures while the connections are still held.
  std::fflush(stdout);
  char b;
  // A blocking read: the event loop does nothing more until standard input reaches end of file or
  // fails. `held` keeps every connection open meanwhile.
  while (::read(STDIN_FILENO, &b, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app("HTTP/1.1 load over a Unix socket", "korlan-load");
  app.add_option("--sock", o.sock, "the socket");
  app.add_option("--path", o.path, "the path every request asks for");
  app.add_option("--connections", o.connections, "keep-alive connections")->check(CLI::PositiveNumber);
  app.add_option("--seconds", o.seconds, "how long to send");
  app.add_flag("--hold", o.hold, "open the connections, one request each, and hold them until stdin closes");
  CLI11_PARSE(app, argc, argv);
  // Raises the soft open-file limit to the hard one, since hold mode can keep thousands of
  // sockets; the results are not checked.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  asio::io_context io(utils::kOneThread);
  // io.run returns once the chosen coroutine ends. The exit status is 0 whatever the errors count.
  asio::co_spawn(io, o.hold ? hold(o) : load(o), asio::detached);
  io.run();
  return 0;
}
