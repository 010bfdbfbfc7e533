#pragma once
// A scriptable backend for the tests: an HTTPS server in the test process,
// with a certificate from the run's own authority. Each test says, per method
// and path, what it answers (a status and a body, after a delay, or a dropped
// connection) and reads back the requests that arrived.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/client_api.h"
#include "common/json.h"
#include "serving/tls_server.h"
#include "support/arrivals.h"
#include "support/scripted_server.h"
#include "support/test_ca.h"

namespace velmora::test {

// What the backend answers to one request: a status and a body, after a
// delay (release_delayed() and stop() cut it short), or a dropped connection.
using Reply = serving::HttpReply;

// A request as it arrived; its `path` is the target without the base path
// and the query.
struct ArrivedRequest : serving::HttpRequest {
  // The body as JSON; a discarded value when it is not JSON.
  Json json() const;
};

// Scripts run on the server's one thread, one request at a time.
class TestBackend : public ScriptedServer {
 public:
  struct Options : ScriptedServer::Options {
    std::string base_path = "/api";
  };

  TestBackend();
  explicit TestBackend(Options options);
  ~TestBackend();

  // "https://127.0.0.1:<port>" followed by the base path.
  std::string base_url() const;

  // From now on, `method` on `path` (below the base path) gets `reply`.
  void on(const std::string& method, const std::string& path, Reply reply);
  // The replies in turn, the last one repeating.
  void on(const std::string& method, const std::string& path, std::vector<Reply> replies);
  // A reply made for each request, on the server's thread.
  void on(const std::string& method, const std::string& path, std::function<Reply(const ArrivedRequest&)> make);
  // The reply to every request that no `on` names (404 when none is set).
  void otherwise(std::function<Reply(const ArrivedRequest&)> make);

  // Every request read so far, in order of arrival (a delayed one as soon as
  // it was read).
  std::vector<ArrivedRequest> requests() const;
  // Waits up to `timeout` until `n` requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = kArrivalWait) const;
  // Forgets the requests read so far, so that a long run keeps no history.
  void forget_requests();
  // Answers every delayed request now.
  void release_delayed();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Client options that trust the run's authority through the CA file, as a
// user's VELMORA_CA_FILE would.
BackendOptions trusting(const TestCa& ca = TestCa::shared());

// An https base URL on a loopback port where nothing listens.
std::string unreachable_base_url();

}  // namespace velmora::test
