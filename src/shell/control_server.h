#pragma once
// The local HTTP server of the control API: accepts connections on loopback and
// serves each with an HttpSession (shell/http_session.h). Requests that
// may take long run on threads of their own, so nothing delays the others.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/http.hpp>

#include "common/result.h"

namespace velmora {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// The handler answers at once, or hands back a job that the server runs on a
// request thread of its own and whose answer it then writes.
using Job = std::function<HttpResponse()>;
using Handling = std::variant<HttpResponse, Job>;
using RequestHandler = std::function<Handling(HttpRequest& request)>;

// One event loop for every two cores, at least two and at most six.
int default_io_threads();

struct ServerOptions {
  std::chrono::milliseconds read_timeout{30'000};   // a whole request, headers and body
  std::chrono::milliseconds write_timeout{30'000};
  std::uint64_t body_limit = 32ull << 20;           // a persona with its picture and voice sample
  int io_threads = default_io_threads();  // event loops, a thread each, among which connections are dealt out
  std::size_t max_request_threads = 128;
  // Connections open at once; past it the oldest one that is not being
  // answered is dropped, so that a flood of idle connections cannot keep the
  // control panel out or use up the program's descriptors.
  std::size_t max_connections = 256;
};

// An answer in the control API's form: {"error": reason}.
HttpResponse error_response(http::status status, std::string_view reason);

class ControlServer {
 public:
  // Binds and starts serving; fails when the address cannot be bound.
  static Result<std::unique_ptr<ControlServer>> listen(const std::string& address, std::uint16_t port,
                                                       RequestHandler handler, ServerOptions options = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Stops accepting, ends every connection and waits for the request threads.
  void stop();
  std::uint16_t port() const;

  struct Impl;

 private:
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
