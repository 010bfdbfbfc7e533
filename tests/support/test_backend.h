#pragma once
// A scriptable backend for the tests: an HTTPS server in the test process,
// with a certificate from the run's own authority. Each test says, per method
// and path, what it answers (a status and a body, after a delay, or a dropped
// connection) and reads back the requests that arrived.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/client_api.h"
#include "common/json.h"
#include "support/test_ca.h"

namespace velmora::test {

// What the backend answers to one request.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Waited before answering; release_delayed() and stop() cut it short.
  std::chrono::milliseconds delay{0};
  // Closes the connection without answering.
  bool drop = false;

  static Reply json(const Json& body, unsigned status = 200);
  static Reply text(std::string body, unsigned status = 200, std::string content_type = "text/html");
  static Reply empty(unsigned status = 200);
  static Reply dropped();
  Reply after(std::chrono::milliseconds wait) const;
};

struct ArrivedRequest {
  std::string method;
  std::string target;  // as sent: percent-encoding and query included
  std::string path;    // the target without the base path
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON; a discarded value when it is not JSON.
  Json json() const;
};

class TestBackend {
 public:
  struct Options {
    // Names in the server's certificate; a name that the client does not use
    // makes the host-name check fail.
    std::vector<std::string> cert_names{"127.0.0.1"};
    std::string base_path = "/api";
    // Signs the certificate; TestCa::shared() when none is given.
    const TestCa* ca = nullptr;
  };

  TestBackend();
  explicit TestBackend(Options options);
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  // "https://127.0.0.1:<port>" followed by the base path.
  std::string base_url() const;
  std::uint16_t port() const;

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
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Forgets the requests read so far, so that a long run keeps no history.
  void forget_requests();
  // Answers every delayed request now.
  void release_delayed();
  // Stops serving and joins the server's thread; also done on destruction.
  void stop();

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
