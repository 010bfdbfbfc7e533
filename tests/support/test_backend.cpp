/*
 * Answers each request by looking up a script by method and path, running it and recording the
 * request. The tests' threads change scripts while the server's thread reads them, so a mutex
 * guards the table; arrivals are kept apart in their own store. The three forms of on all end up
 * as one function per method and path, and a later call replaces an earlier one.
 */
#include "support/test_backend.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/environment.h"

namespace velmora::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;

Json ArrivedRequest::json() const {
  auto parsed = parse_json(body);
  // A failed parse gives a discarded value instead of throwing, so a script can inspect any body.
  return parsed ? *parsed : Json(Json::value_t::discarded);
}

namespace {

// The test servers listen on loopback, which a proxy named by the machine's
// environment could not reach: loopback is reached directly. Set before main,
// while there is one thread.
[[maybe_unused]] const bool loopback_bypasses_proxy = [] {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* old = std::getenv(name);
    std::string value = old && *old ? std::string(old) + ",127.0.0.1,localhost" : "127.0.0.1,localhost";
    set_environment(name, value);
  }
  return true;
}();

using Script = std::function<Reply(const ArrivedRequest&)>;

// Beyond what any test posts, so that the client's own limits are what a test meets.
constexpr std::size_t kBodyLimitBytes = 256u << 20;

}  // namespace

struct TestBackend::Impl {
  std::string base_path;
  mutable std::mutex m;  // guards the scripts
  std::map<std::pair<std::string, std::string>, Script> scripts;
  Script fallback;
  Arrivals<ArrivedRequest> arrived;

  Reply answer(const serving::HttpRequest& request) {
    ArrivedRequest req{request};
    // With base path "/api", the target "/api/items?x=1" becomes "/items" once the query is cut
    // off below. A target outside the base path is kept whole, and req.target itself is unchanged.
    req.path = req.target.rfind(base_path, 0) == 0 ? req.target.substr(base_path.size()) : req.target;
    if (auto q = req.path.find('?'); q != std::string::npos) req.path.resize(q);
    Script script;
    {
      std::lock_guard g(m);
      auto it = scripts.find({req.method, req.path});
      // The script is copied out and run after the lock is released, so it may call on() itself
      // without deadlock, and replacing it meanwhile does not destroy the one running.
      script = it != scripts.end() ? it->second : fallback;
    }
    Reply reply = script ? script(req)
                         : Reply::json(Json{{"detail", "sem roteiro para " + req.method + " " + req.path}}, 404);
    // Recorded after the script has run but before the reply is returned: a test that has waited
    // for this request knows its script has finished, and a script does not find its own request
    // in requests().
    arrived.add(std::move(req));
    return reply;
  }
};

TestBackend::TestBackend() : TestBackend(Options{}) {}

TestBackend::TestBackend(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->base_path = options.base_path;
  serving::TlsServer::Options server;
  server.threads = 1;
  server.body_limit_bytes = kBodyLimitBytes;
  // The handler holds a bare pointer to the Impl. The destructor therefore stops the server first,
  // because impl_ is destroyed before the base class's destructor runs.
  serve(options, {[impl = impl_.get()](const serving::HttpRequest& r) { return impl->answer(r); }, nullptr}, server);
}

TestBackend::~TestBackend() { stop(); }

std::string TestBackend::base_url() const { return origin() + impl_->base_path; }

void TestBackend::on(const std::string& method, const std::string& path, Reply reply) {
  on(method, path, [reply = std::move(reply)](const ArrivedRequest&) { return reply; });
}

void TestBackend::on(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  if (replies.empty()) throw std::invalid_argument("TestBackend::on: no replies");
  // Shared, because answer() copies the script for each request; a counter held by value would
  // start from zero in every copy.
  auto next = std::make_shared<std::size_t>(0);
  // Called on the server's one thread, so the counter needs no lock.
  on(method, path, [replies = std::move(replies), next](const ArrivedRequest&) {
    // With two replies, successive requests take index 0, 1, 1 and so on. The list is known not to
    // be empty, so size() - 1 cannot wrap.
    const Reply& r = replies[std::min(*next, replies.size() - 1)];
    ++*next;
    return r;
  });
}

void TestBackend::on(const std::string& method, const std::string& path,
                     std::function<Reply(const ArrivedRequest&)> make) {
  std::lock_guard g(impl_->m);
  impl_->scripts[{method, path}] = std::move(make);
}

void TestBackend::otherwise(std::function<Reply(const ArrivedRequest&)> make) {
  std::lock_guard g(impl_->m);
  impl_->fallback = std::move(make);
}

std::vector<ArrivedRequest> TestBackend::requests() const { return impl_->arrived.all(); }

bool TestBackend::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->arrived.wait_for(n, timeout);
}

void TestBackend::forget_requests() { impl_->arrived.forget(); }

void TestBackend::release_delayed() { server().release_delayed(); }

BackendOptions trusting(const TestCa& ca) {
  BackendOptions o;
  o.transport.ca_file = ca.ca_file();
  return o;
}

std::string unreachable_base_url() {
  // A port just given up by the system is not reused at once.
  net::io_context ioc;
  // Port 0 has the system pick a free port, which must be read before the acceptor is closed.
  tcp::acceptor probe(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto port = probe.local_endpoint().port();
  probe.close();
  return "https://127.0.0.1:" + std::to_string(port) + "/api";
}

}  // namespace velmora::test
