#include "serving/tls_server.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace velmora::serving {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = headers.find(lower);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HttpReply HttpReply::json(const Json& body, unsigned status) {
  HttpReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

struct TlsServer::Impl {
  Handlers handlers;
  Options options;
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::vector<std::jthread> threads;
  std::once_flag stopped;

  void accept();
};

namespace {

using Impl = TlsServer::Impl;

HttpRequest to_request(const http::request<http::string_body>& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.path = out.target.substr(0, out.target.find('?'));
  for (const auto& field : req) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto [it, fresh] = out.headers.emplace(name, std::string(field.value()));
    if (!fresh) it->second += ", " + std::string(field.value());
  }
  out.body = req.body();
  return out;
}

// One WebSocket stream after its upgrade; one write in flight at a time, and
// the next message read only once this one is answered, so answers keep the
// messages' order.
class StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  StreamSession(beast::ssl_stream<beast::tcp_stream>&& stream, std::unique_ptr<StreamHandler> handler)
      : ws_(std::move(stream)), handler_(std::move(handler)) {}

  void run(http::request<http::string_body> upgrade) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(16u << 20);
    ws_.binary(true);
    ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    ws_.async_read(inbox_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      auto data = self->inbox_.cdata();
      const auto* first = static_cast<const std::uint8_t*>(data.data());
      Bytes message(first, first + data.size());
      self->inbox_.consume(self->inbox_.size());
      std::optional<Bytes> answer;
      try {
        answer = self->handler_->on_message(message);
      } catch (const std::exception&) {
        answer.reset();  // a handler that throws ends its stream alone
      }
      if (!answer) {
        self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
        return;
      }
      self->outbox_ = std::move(*answer);
      self->ws_.async_write(net::buffer(self->outbox_), [self](beast::error_code wec, std::size_t) {
        if (!wec) self->read();
      });
    });
  }

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  std::unique_ptr<StreamHandler> handler_;
  beast::flat_buffer inbox_;
  Bytes outbox_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Impl& server) : server_(server), stream_(std::move(socket), server.tls) {}

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      beast::get_lowest_layer(self->stream_).expires_after(std::chrono::seconds(10));
      self->stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (!ec) self->read();
      });
    });
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(server_.options.body_limit_bytes);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->on_request();
    });
  }

  void on_request() {
    auto req = parser_->release();
    HttpRequest request = to_request(req);
    if (websocket::is_upgrade(req)) {
      std::unique_ptr<StreamHandler> handler;
      if (server_.handlers.stream) handler = server_.handlers.stream(request);
      if (handler) {
        std::make_shared<StreamSession>(std::move(stream_), std::move(handler))->run(std::move(req));
        return;
      }
      // The connection ends with the refusal: a client that asked for an
      // upgrade waits for the close rather than for more HTTP.
      req.keep_alive(false);
      return answer(req, HttpReply::json(Json{{"detail", "no such stream"}}, 404));
    }
    HttpReply reply;
    try {
      reply = server_.handlers.http ? server_.handlers.http(request) : HttpReply::json(Json{{"detail", "not found"}}, 404);
    } catch (const std::exception& e) {
      reply = HttpReply::json(Json{{"detail", std::string("internal error: ") + e.what()}}, 500);
    }
    answer(req, reply);
  }

  void answer(const http::request<http::string_body>& req, const HttpReply& reply) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(req.version());
    res->result(reply.status);
    res->keep_alive(req.keep_alive());
    if (!reply.content_type.empty()) res->set(http::field::content_type, reply.content_type);
    res->body() = reply.body;
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (res->need_eof()) {
        self->stream_.async_shutdown([self](beast::error_code) { self->close(); });
        return;
      }
      self->read();
    });
  }

  void close() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  Impl& server_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void TlsServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // small stream messages go out at once
    std::make_shared<HttpSession>(std::move(socket), *this)->run();
    accept();
  });
}

TlsServer::TlsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsServer::~TlsServer() { stop(); }

Result<std::unique_ptr<TlsServer>> TlsServer::start(const IssuedCert& cert, Handlers handlers, Options options) {
  using R = Result<std::unique_ptr<TlsServer>>;
  auto impl = std::make_unique<Impl>();
  impl->handlers = std::move(handlers);
  impl->options = options;
  try {
    impl->tls.use_certificate_chain(net::buffer(cert.cert_pem));
    impl->tls.use_private_key(net::buffer(cert.key_pem), ssl::context::pem);
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), options.port);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(net::socket_base::reuse_address(true));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
  } catch (const boost::system::system_error& e) {
    return R::fail("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + e.code().message());
  }
  impl->accept();
  for (int i = 0; i < std::max(1, options.threads); ++i) impl->threads.emplace_back([ioc = &impl->ioc] { ioc->run(); });
  return R::ok(std::make_unique<TlsServer>(std::move(impl)));
}

std::uint16_t TlsServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void TlsServer::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->ioc.stop();
    impl_->threads.clear();  // joins
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
}

}  // namespace velmora::serving
