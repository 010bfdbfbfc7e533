/*
 * Sends and reads as asynchronous operations that are then run to completion on the calling
 * thread, because a Beast tcp_stream applies its expiry to asynchronous operations only. Each step
 * sets a new expiry, starts one operation and runs the io_context until it has no work left, so
 * the completion handler can safely write to locals. get and post put the request text together by
 * hand, send it on a fresh connection and read one answer.
 */
#include "support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

namespace velmora::test {

// Beyond any answer the control server gives, pictures included.
constexpr std::size_t kAnswerLimitBytes = 64u << 20;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HttpConnection::HttpConnection(std::uint16_t port, std::chrono::milliseconds deadline)
    : stream_(ioc_), deadline_(deadline) {
  stream_.expires_after(deadline_);
  stream_.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
}

void HttpConnection::send_raw(const std::string& bytes) {
  beast::error_code result;
  stream_.expires_after(deadline_);
  net::async_write(stream_, net::buffer(bytes), [&](beast::error_code ec, std::size_t) { result = ec; });
  // run() leaves the context stopped once its work is done; without restart() the next run() would
  // return at once and the operation would never complete.
  ioc_.restart();
  ioc_.run();
}

std::optional<Answer> HttpConnection::read() {
  Answer answer;
  beast::error_code result;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kAnswerLimitBytes);
  stream_.expires_after(deadline_);
  // buffer_ belongs to the connection, so bytes read past the end of this answer are kept for the
  // next read().
  http::async_read(stream_, buffer_, parser, [&](beast::error_code ec, std::size_t) { result = ec; });
  ioc_.restart();
  ioc_.run();
  if (result) return std::nullopt;
  return parser.release();
}

bool HttpConnection::closed_by_server() {
  char byte;
  beast::error_code result;
  stream_.expires_after(deadline_);
  stream_.async_read_some(net::buffer(&byte, 1), [&](beast::error_code ec, std::size_t) { result = ec; });
  ioc_.restart();
  ioc_.run();
  // A byte that arrives leaves no error and gives false, as does the timeout; end of stream or a
  // reset gives true.
  return result && result != beast::error::timeout;
}

// Binding to port 0 lets the system choose. The acceptor closes on return, so nothing holds the
// port for the caller.
std::uint16_t free_port() {
  net::io_context ioc;
  net::ip::tcp::acceptor a(ioc, {net::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string host_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

namespace {

std::string request_bytes(const std::string& method, std::uint16_t port, const std::string& target,
                          const std::optional<std::string>& body, const std::map<std::string, std::string>& headers) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host_of(port) + "\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  // An empty body still sends "Content-Length: 0"; only an absent one, as in get, leaves the
  // header out.
  if (body) r += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  r += "\r\n";
  if (body) r += *body;
  return r;
}

}  // namespace

std::optional<Answer> get(std::uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers) {
  HttpConnection c(port);
  c.send_raw(request_bytes("GET", port, target, std::nullopt, headers));
  return c.read();
}

std::optional<Answer> post(std::uint16_t port, const std::string& target, const std::string& body,
                           const std::map<std::string, std::string>& headers, std::chrono::milliseconds deadline) {
  HttpConnection c(port, deadline);
  c.send_raw(request_bytes("POST", port, target, body, headers));
  return c.read();
}

}  // namespace velmora::test
