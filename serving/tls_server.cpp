#include "serving/tls_server.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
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

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kRequestReadTimeout = std::chrono::seconds(60);
constexpr auto kReplyWriteTimeout = std::chrono::seconds(30);

std::string lower_case(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  auto it = headers.find(lower_case(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HttpReply HttpReply::json(const Json& body, unsigned status) {
  HttpReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

HttpReply HttpReply::text(std::string body, unsigned status, std::string content_type) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

HttpReply HttpReply::empty(unsigned status) {
  HttpReply r;
  r.status = status;
  r.content_type.clear();
  return r;
}

HttpReply HttpReply::dropped() {
  HttpReply r;
  r.drop = true;
  return r;
}

HttpReply HttpReply::after(std::chrono::milliseconds wait) const {
  HttpReply r = *this;
  r.delay = wait;
  return r;
}

std::optional<Bytes> StreamHandler::on_message(const Bytes&) { return std::nullopt; }

StreamAnswer StreamHandler::answer(const Bytes& message) {
  auto reply = on_message(message);
  return reply ? StreamAnswer::with(std::move(*reply)) : StreamAnswer::close();
}

namespace {
class HttpSession;
}  // namespace

struct TlsServer::Impl {
  Handlers handlers;
  Options options;
  std::uint16_t port = 0;
  std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
  ssl::context tls{ssl::context::tls_server};
  std::optional<tcp::acceptor> acceptor;
  // Connections held by stall_handshake: only the accept chain, one accept at
  // a time, and stop() after the threads are joined touch it.
  std::vector<tcp::socket> held;
  std::vector<std::jthread> threads;
  std::once_flag stopped;

  // Requests waiting out a delay; a release counts up so that a request
  // whose handler ran meanwhile does not start waiting after it. Releases are
  // posted under the lock, so that stop() destroys no io_context under one.
  std::mutex delayed_m;
  std::uint64_t releases = 0;
  std::vector<std::weak_ptr<HttpSession>> delayed;
  bool ending = false;

  void accept();
  std::uint64_t releases_so_far() {
    std::lock_guard g(delayed_m);
    return releases;
  }
  // Lists a session as waiting; false when a release came after `seen`.
  bool hold(std::weak_ptr<HttpSession> session, std::uint64_t seen) {
    std::lock_guard g(delayed_m);
    if (releases != seen) return false;
    // Those answered already go, or a long run keeps every one of them.
    std::erase_if(delayed, [](const std::weak_ptr<HttpSession>& w) { return w.expired(); });
    delayed.push_back(std::move(session));
    return true;
  }
};

namespace {

using Impl = TlsServer::Impl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

HttpRequest to_request(const http::request<http::string_body>& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.path = out.target.substr(0, out.target.find('?'));
  for (const auto& field : req) {
    auto [it, fresh] = out.headers.emplace(lower_case(field.name_string()), std::string(field.value()));
    if (!fresh) it->second += ", " + std::string(field.value());
  }
  out.body = req.body();
  return out;
}

// One WebSocket stream after its upgrade. Messages are read while earlier
// answers wait out their delay, up to the server's bound of pending answers;
// one write in flight at a time, so answers keep the order they were queued in.
class StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  StreamSession(TlsStream&& stream, std::unique_ptr<StreamHandler> handler, TlsServer::Options options)
      : ws_(std::move(stream)), handler_(std::move(handler)), options_(options) {}

  void run(http::request<http::string_body> upgrade) {
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket's own time-outs take over
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(options_.message_limit_bytes);
    ws_.binary(true);
    ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      if (survived([&] { self->handler_->on_open(); })) {
        self->opened_ = true;
      } else {
        self->closing_ = true;
        self->ws_.async_close(websocket::close_code::internal_error, [self](beast::error_code) {});
      }
      self->read();
    });
  }

 private:
  struct Outgoing {
    bool close = false;
    Bytes data;
  };

  // Runs a call of the handler; false when it threw.
  template <class F>
  static bool survived(F&& call) {
    try {
      call();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  void read() {
    ws_.async_read(inbox_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  // The stream is over: its read or a write failed, or its close is done.
  // Reading may have been paused, so a failed write ends the stream too.
  void end() {
    if (ended_ || !opened_) return;
    ended_ = true;
    survived([&] { handler_->on_end(); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return end();
    auto data = inbox_.cdata();
    const auto* first = static_cast<const std::uint8_t*>(data.data());
    Bytes message(first, first + data.size());
    inbox_.consume(inbox_.size());
    if (!closing_) {
      StreamAnswer answer;
      try {
        answer = handler_->answer(message);
      } catch (const std::exception&) {
        answer = StreamAnswer::close();  // a handler that throws ends its stream alone
      }
      schedule(std::move(answer), std::move(message));
    }
    if (pending_ < options_.answers_pending_max) read();
    else paused_ = true;
  }

  void schedule(StreamAnswer answer, Bytes message) {
    if (answer.kind == StreamAnswer::Kind::silence) return;
    Outgoing out;
    out.close = answer.kind == StreamAnswer::Kind::close;
    if (out.close) closing_ = true;  // what comes after the close gets no answer
    else out.data = answer.kind == StreamAnswer::Kind::echo ? std::move(message) : std::move(answer.data);
    ++pending_;
    if (answer.delay.count() <= 0) return queue(std::move(out));
    auto timer = std::make_shared<net::steady_timer>(ws_.get_executor(), answer.delay);
    timer->async_wait([self = shared_from_this(), timer, out = std::move(out)](beast::error_code) mutable {
      self->queue(std::move(out));
    });
  }

  void queue(Outgoing out) {
    outbox_.push_back(std::move(out));
    if (outbox_.size() == 1) write();
  }

  void write() {
    auto self = shared_from_this();
    if (outbox_.front().close) {
      ws_.async_close(websocket::close_code::normal, [self](beast::error_code) { self->end(); });
      return;
    }
    ws_.async_write(net::buffer(outbox_.front().data), [self](beast::error_code ec, std::size_t) {
      if (ec) return self->end();
      self->outbox_.pop_front();
      --self->pending_;
      if (self->paused_ && self->pending_ < self->options_.answers_pending_max) {
        self->paused_ = false;
        self->read();
      }
      if (!self->outbox_.empty()) self->write();
    });
  }

  websocket::stream<TlsStream> ws_;
  std::unique_ptr<StreamHandler> handler_;
  const TlsServer::Options options_;
  beast::flat_buffer inbox_;
  std::deque<Outgoing> outbox_;
  std::size_t pending_ = 0;  // answers scheduled and not yet written
  bool paused_ = false;      // reading waits for a pending answer to go out
  bool closing_ = false;
  bool opened_ = false, ended_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Impl& server)
      : server_(server), stream_(std::move(socket), server.tls), timer_(stream_.get_executor()) {}

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      beast::get_lowest_layer(self->stream_).expires_after(kHandshakeTimeout);
      self->stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (!ec) self->read();
      });
    });
  }

  // Ends the delay now, from any thread: through the timer's executor, the
  // session's strand, which an upgrade does not move away as it does the stream.
  void release() {
    net::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(server_.options.body_limit_bytes);
    beast::get_lowest_layer(stream_).expires_after(kRequestReadTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->on_request();
    });
  }

  void on_request() {
    beast::get_lowest_layer(stream_).expires_never();  // a delayed reply may outlast the read's time-out
    auto req = parser_->release();
    HttpRequest request = to_request(req);
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    if (websocket::is_upgrade(req)) {
      std::unique_ptr<StreamHandler> handler;
      try {
        if (server_.handlers.stream) handler = server_.handlers.stream(request);
      } catch (const std::exception&) {
        handler.reset();  // refused, like a stream nobody serves
      }
      if (handler) {
        std::make_shared<StreamSession>(std::move(stream_), std::move(handler), server_.options)->run(std::move(req));
        return;
      }
      // The connection ends with the refusal: a client that asked for an
      // upgrade waits for the close rather than for more HTTP.
      reply_ = HttpReply::json(Json{{"detail", "no such stream"}}, 404);
      reply_.close = true;
      return answer();
    }
    std::uint64_t seen = server_.releases_so_far();
    try {
      reply_ = server_.handlers.http ? server_.handlers.http(request) : HttpReply::json(Json{{"detail", "not found"}}, 404);
    } catch (const std::exception& e) {
      reply_ = HttpReply::json(Json{{"detail", std::string("internal error: ") + e.what()}}, 500);
    }
    if (reply_.delay.count() > 0 && server_.hold(weak_from_this(), seen)) {
      timer_.expires_after(reply_.delay);
      timer_.async_wait([self = shared_from_this()](beast::error_code) { self->answer(); });
      return;
    }
    answer();
  }

  void answer() {
    if (reply_.drop) return close();
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_);
    res->result(reply_.status);
    res->keep_alive(keep_alive_ && !reply_.close);
    if (!reply_.content_type.empty()) res->set(http::field::content_type, reply_.content_type);
    res->body() = std::move(reply_.body);
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(kReplyWriteTimeout);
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
  TlsStream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpReply reply_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
};

}  // namespace

void TlsServer::Impl::accept() {
  acceptor->async_accept(net::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    if (options.stall_handshake) {
      held.push_back(std::move(socket));
    } else {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // small stream messages go out at once
      std::make_shared<HttpSession>(std::move(socket), *this)->run();
    }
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
    auto& acceptor = impl->acceptor.emplace(*impl->ioc);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    impl->port = acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    return R::fail("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + e.code().message());
  }
  impl->accept();
  for (int i = 0; i < std::max(1, options.threads); ++i)
    impl->threads.emplace_back([ioc = impl->ioc.get()] { ioc->run(); });
  return R::ok(std::unique_ptr<TlsServer>(new TlsServer(std::move(impl))));
}

std::uint16_t TlsServer::port() const { return impl_->port; }

void TlsServer::release_delayed() {
  std::lock_guard g(impl_->delayed_m);
  ++impl_->releases;
  if (impl_->ending) return;
  for (auto& w : impl_->delayed)
    if (auto s = w.lock()) s->release();  // a post: nothing here waits
  impl_->delayed.clear();
}

void TlsServer::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->ioc->stop();
    impl_->threads.clear();  // joins
    {
      std::lock_guard g(impl_->delayed_m);
      impl_->ending = true;
      impl_->delayed.clear();
    }
    // The io_context goes last: destroying it destroys the connections still
    // waiting in it, which closes them.
    impl_->acceptor.reset();
    impl_->held.clear();
    impl_->ioc.reset();
  });
}

}  // namespace velmora::serving
