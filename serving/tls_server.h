#pragma once
// An HTTPS and secure WebSocket server on 127.0.0.1: each request goes to one
// callback that answers it; each "/…" upgrade that the stream callback takes
// becomes a stream whose binary messages are answered one by one.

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
  std::string content_type = "application/json";

  static HttpReply json(const Json& body, unsigned status = 200);
};

// One open stream. Its calls come one at a time, in the order of the messages.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // The answer to one message; nothing closes the stream.
  virtual std::optional<Bytes> on_message(const Bytes& message) = 0;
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
    std::size_t body_limit_bytes = 32u << 20;
  };
  // Listening once this returns.
  static Result<std::unique_ptr<TlsServer>> start(const IssuedCert& cert, Handlers handlers, Options options);

  ~TlsServer();  // stops and joins
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const;
  // Stops serving, ends open connections and joins the threads.
  void stop();

  struct Impl;
  explicit TlsServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::serving
