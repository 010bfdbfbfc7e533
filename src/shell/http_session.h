#pragma once
// One connection of the control server: reads each request whole, hands it to
// the request handler and writes back one complete answer, one at a time.
// Written over any Beast stream, so that the same code serves sockets and, in
// tests, in-memory streams; StreamControl says how a stream keeps deadlines
// and is shut.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/thread_set.h"
#include "shell/connection_list.h"
#include "shell/control_server.h"

namespace velmora {

// A request line and its headers together, at the most.
inline constexpr std::size_t kHeaderLimitBytes = 16 * 1024;

// Deadlines and shutdown of a stream; specialised for each stream served.
template <class Stream>
struct StreamControl;

// The server's sockets, each bound to the one event loop that serves it.
using ServerStream = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

template <>
struct StreamControl<ServerStream> {
  static void deadline(ServerStream& s, std::chrono::milliseconds d) { s.expires_after(d); }
  static void no_deadline(ServerStream& s) { s.expires_never(); }
  static void shutdown_send(ServerStream& s) {
    boost::beast::error_code ignored;
    s.socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
  }
  static void close(ServerStream& s) {
    boost::beast::error_code ignored;
    s.socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
    s.close();
  }
};

// What every connection of one server shares.
struct SessionContext {
  ServerOptions options;
  RequestHandler handler;
  ThreadSet& request_threads;
  // The server's open connections; none where only one stream is served.
  ConnectionList* connections = nullptr;
};

template <class Stream>
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession<Stream>> {
  using Control = StreamControl<Stream>;

 public:
  HttpSession(Stream&& stream, const SessionContext& context) : stream_(std::move(stream)), ctx_(context) {}
  ~HttpSession() override {
    if (ctx_.connections) ctx_.connections->remove(*this);
  }

  void drop() override {
    boost::asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
  }

  void run() {
    if (ctx_.connections) ctx_.connections->enlist(this->shared_from_this());
    boost::asio::dispatch(stream_.get_executor(),
                          boost::beast::bind_front_handler(&HttpSession::read_header, this->shared_from_this()));
  }

 private:
  void read_header() {
    parser_.emplace();
    parser_->body_limit(ctx_.options.body_limit);
    parser_->header_limit(kHeaderLimitBytes);
    // One deadline for the whole request: a client that trickles is cut off.
    Control::deadline(stream_, ctx_.options.read_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            boost::beast::bind_front_handler(&HttpSession::on_header, this->shared_from_this()));
  }

  void on_header(boost::beast::error_code ec, std::size_t) {
    if (ec) return on_read_error(ec);
    if (parser_->is_done()) return on_request();
    auto expect = parser_->get()[http::field::expect];
    if (boost::beast::iequals(expect, "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::asio::async_write(stream_, boost::asio::buffer(kContinue),
                               [self = this->shared_from_this()](boost::beast::error_code write_ec, std::size_t) {
                                 if (write_ec) return self->close();
                                 self->read_body();
                               });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
                       if (ec) return self->on_read_error(ec);
                       self->on_request();
                     });
  }

  static bool is_parse_error(const boost::beast::error_code& ec) {
    return ec.category() == boost::beast::error_code(http::error::bad_version).category();
  }

  void on_read_error(const boost::beast::error_code& ec) {
    if (ec == http::error::body_limit)
      return refuse(error_response(http::status::payload_too_large, "corpo grande demais"));
    if (ec == http::error::header_limit)
      return refuse(error_response(http::status::request_header_fields_too_large, "cabeçalhos grandes demais"));
    if (ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding)
      return refuse(error_response(http::status::bad_request, "Content-Length inválido"));
    if (is_parse_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
      return refuse(error_response(http::status::bad_request, "pedido malformado"));
    close();  // the client went away or let the deadline pass
  }

  void on_request() {
    answering = true;
    Control::no_deadline(stream_);
    HttpRequest req = parser_->release();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    Handling handling;
    try {
      handling = ctx_.handler(req);
    } catch (const std::exception& e) {
      handling = error_response(http::status::internal_server_error, e.what());
    }
    if (auto* res = std::get_if<HttpResponse>(&handling)) return write(std::move(*res));

    auto job = std::get<Job>(std::move(handling));
    auto self = this->shared_from_this();
    bool started = ctx_.request_threads.spawn([self, job = std::move(job)] {
      HttpResponse res;
      try {
        res = job();
      } catch (const std::exception& e) {
        res = error_response(http::status::internal_server_error, e.what());
      }
      boost::asio::post(self->stream_.get_executor(),
                        [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
    });
    if (!started) write(error_response(http::status::service_unavailable, "ocupado, tente de novo"));
  }

  // The answer as it goes out: the request's version and keep-alive, the
  // server's name and the length, under the write deadline. No answer is
  // read by another site's page, sniffed into another type, or names its
  // address in a Referer.
  std::shared_ptr<HttpResponse> framed(HttpResponse res) {
    res.version(version_);
    res.keep_alive(keep_alive_);
    res.set(http::field::server, "velmora");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Cross-Origin-Resource-Policy", "same-origin");
    res.prepare_payload();
    Control::deadline(stream_, ctx_.options.write_timeout);
    return std::make_shared<HttpResponse>(std::move(res));
  }

  void write(HttpResponse res) {
    auto sp = framed(std::move(res));
    http::async_write(stream_, *sp, [self = this->shared_from_this(), sp](boost::beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (sp->need_eof()) return self->close();
      self->answering = false;
      self->read_header();
    });
  }

  // Answers a request that could not be read and ends the connection; what the
  // client still sends is read and dropped for a moment, so that the answer is
  // not lost to a reset.
  void refuse(HttpResponse res) {
    keep_alive_ = false;
    auto sp = framed(std::move(res));
    http::async_write(stream_, *sp, [self = this->shared_from_this(), sp](boost::beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      Control::shutdown_send(self->stream_);
      Control::deadline(self->stream_, std::chrono::seconds(2));
      self->drain();
    });
  }

  void drain() {
    stream_.async_read_some(boost::asio::buffer(scratch_),
                            [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() { Control::close(stream_); }

  Stream stream_;
  const SessionContext& ctx_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  std::array<char, 4096> scratch_{};
};

}  // namespace velmora
