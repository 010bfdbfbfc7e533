#include "support/test_media_service.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace velmora::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

struct TestMediaService::Impl {
  Options options;
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  mutable std::mutex m;
  mutable std::condition_variable changed;
  std::function<StreamAnswer(const Bytes&)> rule = [](const Bytes&) { return StreamAnswer::echo(); };
  std::vector<Bytes> received;
  std::size_t received_count = 0;
  std::vector<Upload> uploads;
  std::size_t opened = 0, open = 0;
  std::vector<std::shared_ptr<void>> held;  // stalled connections, kept until stop

  void note(const std::function<void()>& change) {
    {
      std::lock_guard g(m);
      change();
    }
    changed.notify_all();
  }
  void accept();
};

namespace {

using Impl = TestMediaService::Impl;

class StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  StreamSession(tcp::socket socket, Impl& service)
      : service_(service), ws_(std::move(socket), service.tls) {
    parser_.body_limit(64u << 20);
  }

  void start() {
    auto self = shared_from_this();
    ws_.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
      if (ec) return;
      http::async_read(self->ws_.next_layer(), self->buffer_, self->parser_,
                       [self](beast::error_code ec2, std::size_t) {
                         if (ec2) return;
                         self->request_ = self->parser_.release();
                         self->on_request();
                       });
    });
  }

 private:
  void on_request() {
    if (websocket::is_upgrade(request_) && request_.target() == "/stream") return accept_stream();
    if (request_.method() == http::verb::post && request_.target() == "/reference") {
      Upload up{std::string(request_.target()), std::string(request_[http::field::user_agent]),
                std::string(request_[http::field::content_type]), request_.body()};
      service_.note([&] {
        if (service_.options.keep_messages) service_.uploads.push_back(std::move(up));
      });
      return reply(http::status::ok, R"({"ok": true})");
    }
    reply(http::status::not_found, R"({"detail": "not found"})");
  }

  void reply(http::status status, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(status, request_.version());
    res->set(http::field::content_type, "application/json");
    res->body() = std::move(body);
    res->keep_alive(false);
    res->prepare_payload();
    auto self = shared_from_this();
    http::async_write(ws_.next_layer(), *res, [self, res](beast::error_code, std::size_t) {
      self->ws_.next_layer().async_shutdown([self](beast::error_code) {});
    });
  }

  void accept_stream() {
    auto self = shared_from_this();
    ws_.binary(true);
    ws_.async_accept(request_, [self](beast::error_code ec) {
      if (ec) return;
      self->service_.note([&] {
        ++self->service_.opened;
        ++self->service_.open;
      });
      self->read();
    });
  }

  void read() {
    auto self = shared_from_this();
    ws_.async_read(inbox_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->ended();
      auto data = self->inbox_.cdata();
      const auto* first = static_cast<const std::uint8_t*>(data.data());
      Bytes message(first, first + data.size());
      self->inbox_.consume(self->inbox_.size());
      StreamAnswer answer;
      std::function<StreamAnswer(const Bytes&)> rule;
      {
        std::lock_guard g(self->service_.m);
        rule = self->service_.rule;
      }
      answer = rule(message);
      self->service_.note([&] {
        ++self->service_.received_count;
        if (self->service_.options.keep_messages) self->service_.received.push_back(message);
      });
      self->schedule(std::move(answer), std::move(message));
      self->read();
    });
  }

  // Each answer goes out its delay after its own message arrived, in order.
  void schedule(StreamAnswer answer, Bytes message) {
    if (answer.kind == StreamAnswer::Kind::silence) return;
    auto timer = std::make_shared<net::steady_timer>(ws_.get_executor());
    timer->expires_after(answer.delay);
    auto self = shared_from_this();
    timer->async_wait([self, timer, answer = std::move(answer), message = std::move(message)](beast::error_code) mutable {
      if (answer.kind == StreamAnswer::Kind::close) {
        self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
        return;
      }
      self->outbox_.push_back(answer.kind == StreamAnswer::Kind::echo ? std::move(message) : std::move(answer.data));
      if (self->outbox_.size() == 1) self->write();
    });
  }

  void write() {
    auto self = shared_from_this();
    ws_.async_write(net::buffer(outbox_.front()), [self](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) self->write();
    });
  }

  void ended() {
    service_.note([&] { --service_.open; });
  }

  Impl& service_;
  websocket::stream<ssl::stream<tcp::socket>> ws_;
  beast::flat_buffer buffer_, inbox_;
  http::request_parser<http::string_body> parser_;
  http::request<http::string_body> request_;
  std::deque<Bytes> outbox_;
};

}  // namespace

void TestMediaService::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    if (options.stall_handshake) {
      auto held_socket = std::make_shared<tcp::socket>(std::move(socket));
      std::lock_guard g(m);
      held.push_back(held_socket);
    } else {
      // As the real services do: an answer's last segment goes out without
      // waiting for the acknowledgement of the one before.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<StreamSession>(std::move(socket), *this)->start();
    }
    accept();
  });
}

TestMediaService::TestMediaService() : TestMediaService(Options{}) {}

TestMediaService::TestMediaService(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  const TestCa& ca = impl_->options.ca ? *impl_->options.ca : TestCa::shared();
  auto cert = ca.issue(impl_->options.cert_names);
  impl_->tls.use_certificate_chain(net::buffer(cert.cert_pem));
  impl_->tls.use_private_key(net::buffer(cert.key_pem), ssl::context::pem);
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TestMediaService::~TestMediaService() { stop(); }

void TestMediaService::stop() {
  if (!impl_->thread.joinable()) return;
  net::post(impl_->ioc, [this] { impl_->acceptor.close(); });
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string TestMediaService::base_url() const { return "https://127.0.0.1:" + std::to_string(port()); }
std::uint16_t TestMediaService::port() const { return impl_->acceptor.local_endpoint().port(); }

void TestMediaService::answer_with(std::function<StreamAnswer(const Bytes&)> rule) {
  std::lock_guard g(impl_->m);
  impl_->rule = std::move(rule);
}

std::vector<Bytes> TestMediaService::received() const {
  std::lock_guard g(impl_->m);
  return impl_->received;
}

bool TestMediaService::wait_received(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock g(impl_->m);
  return impl_->changed.wait_for(g, timeout, [&] { return impl_->received.size() >= n; });
}

std::size_t TestMediaService::received_count() const {
  std::lock_guard g(impl_->m);
  return impl_->received_count;
}

std::vector<Upload> TestMediaService::uploads() const {
  std::lock_guard g(impl_->m);
  return impl_->uploads;
}

bool TestMediaService::wait_uploads(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock g(impl_->m);
  return impl_->changed.wait_for(g, timeout, [&] { return impl_->uploads.size() >= n; });
}

std::size_t TestMediaService::streams_opened() const {
  std::lock_guard g(impl_->m);
  return impl_->opened;
}

std::size_t TestMediaService::streams_open() const {
  std::lock_guard g(impl_->m);
  return impl_->open;
}

bool TestMediaService::wait_streams_open(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock g(impl_->m);
  return impl_->changed.wait_for(g, timeout, [&] { return impl_->open == n; });
}

}  // namespace velmora::test
