#pragma once
// A plain HTTP/1.1 client for tests: sends exact bytes over a real socket and
// reads one answer, every wait bounded by a deadline.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace velmora::test {

using Answer = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::chrono::milliseconds kHttpDeadline = std::chrono::seconds(10);

class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port, std::chrono::milliseconds deadline = kHttpDeadline);
  // Writes the bytes as they are.
  void send_raw(const std::string& bytes);
  // The next answer, or nothing when the connection ended or the deadline passed.
  std::optional<Answer> read();
  // True when the server closes the connection before the deadline.
  bool closed_by_server();

 private:
  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::chrono::milliseconds deadline_;
};

// A loopback port that nothing listens on just now.
std::uint16_t free_port();

// "127.0.0.1:port", the Host the control panel sends.
std::string host_of(std::uint16_t port);

// One request on a fresh connection; extra headers are added after Host.
std::optional<Answer> get(std::uint16_t port, const std::string& target,
                          const std::map<std::string, std::string>& headers = {});
// `deadline` bounds the sending and, again, the wait for the answer.
std::optional<Answer> post(std::uint16_t port, const std::string& target, const std::string& body,
                           const std::map<std::string, std::string>& headers = {},
                           std::chrono::milliseconds deadline = kHttpDeadline);

}  // namespace velmora::test
