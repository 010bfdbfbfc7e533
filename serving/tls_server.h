#pragma once
// An HTTPS and secure WebSocket server on 127.0.0.1: each request goes to one
// callback that answers it; each upgrade that the stream callback takes
// becomes a stream whose binary messages its handler answers. The demo
// backend serves with it, and so do the tests' scripted servers, which is why
// an answer can also come late, not at all, or as a dropped connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "serving/cert_authority.h"

namespace velmora::serving {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kDefaultBodyLimitBytes = 32u << 20;
inline constexpr std::size_t kDefaultMessageLimitBytes = 16u << 20;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // the target without its query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type
  // Waited before answering, the connection's other requests with it;
  // TlsServer::release_delayed() and stop() cut it short.
  std::chrono::milliseconds delay{0};
  bool drop = false;   // the connection closes without an answer
  bool close = false;  // the connection closes after the answer

  static HttpReply json(const Json& body, unsigned status = 200);
  static HttpReply text(std::string body, unsigned status = 200, std::string content_type = "text/html");
  static HttpReply empty(unsigned status = 200);
  static HttpReply dropped();
  HttpReply after(std::chrono::milliseconds wait) const;
};

// What a stream does about one message. Each answer is due its delay after
// its own message arrived; answers go out one at a time as they fall due.
struct StreamAnswer {
  enum class Kind {
    echo,     // the message itself
    bytes,    // `data` (empty: an empty message)
    silence,  // nothing
    close,    // the stream closes
  };
  Kind kind = Kind::echo;
  Bytes data;
  std::chrono::milliseconds delay{0};

  static StreamAnswer echo(std::chrono::milliseconds delay = {}) { return {Kind::echo, {}, delay}; }
  static StreamAnswer with(Bytes data, std::chrono::milliseconds delay = {}) {
    return {Kind::bytes, std::move(data), delay};
  }
  static StreamAnswer empty() { return {Kind::bytes, {}, {}}; }
  static StreamAnswer silence() { return {Kind::silence, {}, {}}; }
  static StreamAnswer close(std::chrono::milliseconds delay = {}) { return {Kind::close, {}, delay}; }
};

// One open stream. Its calls come one at a time, in the order of the messages;
// a call that throws closes the stream.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // The answer to one message, at once; nothing closes the stream.
  virtual std::optional<Bytes> on_message(const Bytes& message);
  // What the stream does about one message: on_message's answer unless overridden.
  virtual StreamAnswer answer(const Bytes& message);
  // The WebSocket handshake is done; later, the stream is over (it failed or
  // was closed), once, after on_open. A stop of the server calls neither.
  virtual void on_open() {}
  virtual void on_end() {}
};

struct Handlers {
  std::function<HttpReply(const HttpRequest&)> http;
  // The handler of a stream asked for by this upgrade request; null refuses it.
  std::function<std::unique_ptr<StreamHandler>(const HttpRequest&)> stream;
};

class TlsServer {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: one the system picks
    int threads = 4;
    std::size_t body_limit_bytes = kDefaultBodyLimitBytes;
    std::size_t message_limit_bytes = kDefaultMessageLimitBytes;
    // Answers of a stream waiting out their delay or their write; at that
    // many its next message is read only once one has gone out. One keeps a
    // stream's answers in step with its reader.
    std::size_t answers_pending_max = 1;
    // Accepts connections and holds them until stop without a TLS handshake.
    bool stall_handshake = false;
  };
  // Listening once this returns.
  static Result<std::unique_ptr<TlsServer>> start(const IssuedCert& cert, Handlers handlers, Options options);

  ~TlsServer();  // stops and joins
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const;
  // Answers every request waiting out its reply's delay now, from any thread;
  // one whose handler is running as this is called is answered at once too.
  void release_delayed();
  // Stops serving, ends open connections and joins the threads.
  void stop();

  struct Impl;

 private:
  explicit TlsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::serving
