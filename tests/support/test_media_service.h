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

#include "support/test_ca.h"

namespace velmora::test {

using Bytes = std::vector<std::uint8_t>;

struct StreamAnswer {
  enum class Kind { echo, bytes, silence, close } kind = Kind::echo;
  Bytes data;                       // with Kind::bytes (empty: an empty message)
  std::chrono::milliseconds delay{0};  // after the message arrived

  static StreamAnswer echo(std::chrono::milliseconds delay = {}) { return {Kind::echo, {}, delay}; }
  static StreamAnswer with(Bytes data, std::chrono::milliseconds delay = {}) { return {Kind::bytes, std::move(data), delay}; }
  static StreamAnswer empty() { return {Kind::bytes, {}, {}}; }
  static StreamAnswer silence() { return {Kind::silence, {}, {}}; }
  static StreamAnswer close() { return {Kind::close, {}, {}}; }
};

struct Upload {
  std::string target;
  std::string user_agent;
  std::string content_type;  // of the request: multipart/form-data with its boundary
  std::string body;          // the whole multipart body
};

class TestMediaService {
 public:
  struct Options {
    std::vector<std::string> cert_names{"127.0.0.1"};
    const TestCa* ca = nullptr;  // TestCa::shared() when none is given
    // Accept connections but never answer the TLS handshake.
    bool stall_handshake = false;
    // Keep every message and upload received (a long run keeps only the
    // count of messages).
    bool keep_messages = true;
  };

  TestMediaService();
  explicit TestMediaService(Options options);
  ~TestMediaService();
  TestMediaService(const TestMediaService&) = delete;
  TestMediaService& operator=(const TestMediaService&) = delete;

  // "https://127.0.0.1:<port>", as the backend's readiness record gives it.
  std::string base_url() const;
  std::uint16_t port() const;

  // How each message on "/stream" is answered from now on (echo at first).
  void answer_with(std::function<StreamAnswer(const Bytes& message)> rule);

  std::vector<Bytes> received() const;
  std::size_t received_count() const;
  bool wait_received(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::vector<Upload> uploads() const;
  bool wait_uploads(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Streams opened so far, and how many are open now.
  std::size_t streams_opened() const;
  std::size_t streams_open() const;
  bool wait_streams_open(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
