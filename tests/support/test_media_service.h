#pragma once
// A scriptable face or voice service for the tests: TLS on loopback with a
// certificate from the run's own authority, a "/reference" upload that is
// recorded, and a "/stream" WebSocket that answers each message as the test
// says: at once or after a delay, with the message itself, other bytes, an
// empty message, nothing at all, or a close.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serving/tls_server.h"
#include "support/arrivals.h"
#include "support/scripted_server.h"
#include "support/test_ca.h"

namespace velmora::test {

using Bytes = serving::Bytes;
using StreamAnswer = serving::StreamAnswer;

struct Upload {
  std::string target;
  std::string user_agent;
  std::string content_type;  // of the request: multipart/form-data with its boundary
  std::string body;          // the whole multipart body
};

class TestMediaService : public ScriptedServer {
 public:
  struct Options : ScriptedServer::Options {
    // Accept connections but never answer the TLS handshake.
    bool stall_handshake = false;
    // Keep every message and upload received (a long run keeps only the
    // count of messages).
    bool keep_messages = true;
  };

  TestMediaService();
  explicit TestMediaService(Options options);
  ~TestMediaService();

  // "https://127.0.0.1:<port>", as the backend's readiness record gives it.
  std::string base_url() const { return origin(); }

  // How each message on "/stream" is answered from now on (echo at first).
  void answer_with(std::function<StreamAnswer(const Bytes& message)> rule);

  std::vector<Bytes> received() const;
  std::size_t received_count() const;
  bool wait_received(std::size_t n, std::chrono::milliseconds timeout = kArrivalWait) const;
  std::vector<Upload> uploads() const;
  bool wait_uploads(std::size_t n, std::chrono::milliseconds timeout = kArrivalWait) const;
  // Streams opened so far, and how many are open now.
  std::size_t streams_opened() const;
  std::size_t streams_open() const;
  bool wait_streams_open(std::size_t n, std::chrono::milliseconds timeout = kArrivalWait) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
