/*
 * Keeps a fixed set of loopback connections busy with GETs and turns their round-trip times into a
 * rate and two percentiles. run_load deals coroutines out over single-threaded event loops, and
 * every coroutine writes to a record of its own. The records are read after the loop threads have
 * joined, which is why they need no lock. One failed connection fails the whole run.
 */
#include "keepalive_load.h"

#include <algorithm>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velmora::bench {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Connection {
  std::vector<double> latencies_ms;
  std::optional<std::string> failure;
};

net::awaitable<void> poll_route(const LoadPlan& plan, Clock::time_point count_from, Clock::time_point end,
                                Connection& out) {
  try {
    beast::tcp_stream stream(co_await net::this_coro::executor);
    stream.expires_after(std::chrono::seconds(5));
    co_await stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), plan.port), net::use_awaitable);
    stream.socket().set_option(tcp::no_delay(true));
    http::request<http::empty_body> req{http::verb::get, plan.target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(plan.port));
    req.keep_alive(true);
    beast::flat_buffer buffer;
    // One deadline for the whole run: a timer per request would cost the
    // client as much as the server's answer.
    stream.expires_at(end + std::chrono::seconds(5));
    // The send time decides: a request begun just before end is still read to its finish and
    // counted, so a connection adds at most one late answer.
    for (auto sent = Clock::now(); sent < end; sent = Clock::now()) {
      co_await http::async_write(stream, req, net::use_awaitable);
      http::response<http::string_body> res;
      co_await http::async_read(stream, buffer, res, net::use_awaitable);
      if (res.result() != http::status::ok) {
        out.failure = "answer " + std::to_string(res.result_int());
        co_return;
      }
      if (!res.keep_alive()) {
        out.failure = "the server closed a keep-alive connection";
        co_return;
      }
      if (sent >= count_from)
        out.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
}

// The index is rounded down: 1,000 values at 0.99 give 989.01, hence v[989]. nth_element reorders
// the caller's vector, which spares a copy and a full sort. v must not be empty, or size() - 1
// wraps round.
double percentile(std::vector<double>& v, double p) {
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

Result<LoadFigures> run_load(const LoadPlan& plan) {
  using R = Result<LoadFigures>;
  // A loop of its own for each client thread, its share of the connections
  // on it: no strand and no lock between the client's threads.
  std::vector<std::unique_ptr<net::io_context>> loops;
  for (int i = 0; i < plan.client_threads; ++i) loops.push_back(std::make_unique<net::io_context>(1));
  std::vector<Connection> connections(static_cast<std::size_t>(plan.connections));
  // Taken before the connections open, so connecting uses up warm-up time.
  auto start = Clock::now();
  auto count_from = start + plan.warm_up, end = count_from + plan.measure;
  for (std::size_t i = 0; i < connections.size(); ++i)
    net::co_spawn(*loops[i % loops.size()], poll_route(plan, count_from, end, connections[i]), net::detached);
  {
    // run() returns once its loop has no coroutine left, and leaving this scope joins the threads.
    std::vector<std::jthread> threads;
    for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  }
  std::vector<double> all;
  for (auto& c : connections) {
    if (c.failure) return R::fail("GET " + plan.target + " on port " + std::to_string(plan.port) + ": " + *c.failure);
    all.insert(all.end(), c.latencies_ms.begin(), c.latencies_ms.end());
  }
  if (all.empty()) return R::fail("no answer in the measured time");
  LoadFigures f;
  f.answers = all.size();
  f.requests_per_s = static_cast<double>(all.size()) / std::chrono::duration<double>(plan.measure).count();
  f.p50_ms = percentile(all, 0.50);
  f.p99_ms = percentile(all, 0.99);
  return R::ok(f);
}

}  // namespace velmora::bench
