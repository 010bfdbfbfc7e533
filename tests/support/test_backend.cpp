#include "support/test_backend.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_executor.hpp>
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

namespace velmora::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

Reply Reply::json(const Json& body, unsigned status) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::text(std::string body, unsigned status, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::empty(unsigned status) {
  Reply r;
  r.status = status;
  r.content_type.clear();
  return r;
}

Reply Reply::dropped() {
  Reply r;
  r.drop = true;
  return r;
}

Reply Reply::after(std::chrono::milliseconds wait) const {
  Reply r = *this;
  r.delay = wait;
  return r;
}

std::optional<std::string> ArrivedRequest::header(std::string_view name) const {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = headers.find(lower);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Json ArrivedRequest::json() const {
  auto parsed = parse_json(body);
  return parsed ? *parsed : Json(Json::value_t::discarded);
}

namespace {

class Session;

// The test servers listen on loopback, which a proxy named by the machine's
// environment could not reach: loopback is reached directly. Set before main,
// while there is one thread.
[[maybe_unused]] const bool loopback_bypasses_proxy = [] {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* old = std::getenv(name);
    std::string value = old && *old ? std::string(old) + ",127.0.0.1,localhost" : "127.0.0.1,localhost";
    ::setenv(name, value.c_str(), 1);
  }
  return true;
}();

using Script = std::function<Reply(const ArrivedRequest&)>;

}  // namespace

struct TestBackend::Impl {
  Options options;
  net::io_context ioc{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;

  mutable std::mutex m;
  mutable std::condition_variable arrived_cv;
  std::map<std::pair<std::string, std::string>, Script> scripts;
  Script fallback;
  std::vector<ArrivedRequest> arrived;
  std::vector<std::weak_ptr<Session>> delayed;

  std::jthread thread;
  std::once_flag stopped;

  void accept();
  Reply reply_for(const ArrivedRequest& req);
  void record(ArrivedRequest req) {
    {
      std::lock_guard g(m);
      arrived.push_back(std::move(req));
    }
    arrived_cv.notify_all();
  }
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, TestBackend::Impl& backend)
      : backend_(backend), stream_(std::move(socket), backend.tls), timer_(stream_.get_executor()) {}

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      beast::get_lowest_layer(self->stream_).expires_after(std::chrono::seconds(10));
      self->stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (!ec) self->read();
      });
    });
  }

  // Ends the delay now, from any thread.
  void release() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(256u << 20);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->on_request();
    });
  }

  void on_request() {
    beast::get_lowest_layer(stream_).expires_never();
    auto req = parser_->release();
    ArrivedRequest arrived;
    arrived.method = std::string(req.method_string());
    arrived.target = std::string(req.target());
    const std::string& base = backend_.options.base_path;
    arrived.path = arrived.target.rfind(base, 0) == 0 ? arrived.target.substr(base.size()) : arrived.target;
    if (auto q = arrived.path.find('?'); q != std::string::npos) arrived.path.resize(q);
    for (const auto& field : req) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      auto [it, fresh] = arrived.headers.emplace(name, std::string(field.value()));
      if (!fresh) it->second += ", " + std::string(field.value());
    }
    arrived.body = std::move(req.body());
    keep_alive_ = req.keep_alive();
    version_ = req.version();

    reply_ = backend_.reply_for(arrived);
    bool delayed = reply_.delay.count() > 0;
    if (delayed) {
      // Listed before the request shows as arrived, so that a release made
      // as soon as a test sees it reaches this one too.
      std::lock_guard g(backend_.m);
      // Those answered already go, or a long run keeps every one of them.
      std::erase_if(backend_.delayed, [](const std::weak_ptr<Session>& w) { return w.expired(); });
      backend_.delayed.push_back(weak_from_this());
    }
    backend_.record(std::move(arrived));
    if (delayed) {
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
    res->keep_alive(keep_alive_);
    if (!reply_.content_type.empty()) res->set(http::field::content_type, reply_.content_type);
    res->body() = reply_.body;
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

  TestBackend::Impl& backend_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Reply reply_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
};

}  // namespace

void TestBackend::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), *this)->run();
    accept();
  });
}

Reply TestBackend::Impl::reply_for(const ArrivedRequest& req) {
  Script script;
  {
    std::lock_guard g(m);
    auto it = scripts.find({req.method, req.path});
    script = it != scripts.end() ? it->second : fallback;
  }
  if (!script) return Reply::json(Json{{"detail", "sem roteiro para " + req.method + " " + req.path}}, 404);
  return script(req);
}

TestBackend::TestBackend() : TestBackend(Options{}) {}

TestBackend::TestBackend(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  const TestCa& ca = impl_->options.ca ? *impl_->options.ca : TestCa::shared();
  IssuedCert cert = ca.issue(impl_->options.cert_names);
  impl_->tls.use_certificate_chain(net::buffer(cert.cert_pem));
  impl_->tls.use_private_key(net::buffer(cert.key_pem), ssl::context::pem);

  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::jthread([this] { impl_->ioc.run(); });
}

TestBackend::~TestBackend() { stop(); }

void TestBackend::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
}

std::string TestBackend::base_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + impl_->options.base_path;
}

std::uint16_t TestBackend::port() const { return impl_->port; }

void TestBackend::on(const std::string& method, const std::string& path, Reply reply) {
  on(method, path, [reply = std::move(reply)](const ArrivedRequest&) { return reply; });
}

void TestBackend::on(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  if (replies.empty()) throw std::invalid_argument("TestBackend::on: no replies");
  auto next = std::make_shared<std::size_t>(0);
  // Called on the server's one thread, so the counter needs no lock.
  on(method, path, [replies = std::move(replies), next](const ArrivedRequest&) {
    const Reply& r = replies[std::min(*next, replies.size() - 1)];
    ++*next;
    return r;
  });
}

void TestBackend::on(const std::string& method, const std::string& path,
                     std::function<Reply(const ArrivedRequest&)> make) {
  std::lock_guard g(impl_->m);
  impl_->scripts[{method, path}] = std::move(make);
}

void TestBackend::otherwise(std::function<Reply(const ArrivedRequest&)> make) {
  std::lock_guard g(impl_->m);
  impl_->fallback = std::move(make);
}

void TestBackend::forget_requests() {
  std::lock_guard g(impl_->m);
  impl_->arrived.clear();
}

std::vector<ArrivedRequest> TestBackend::requests() const {
  std::lock_guard g(impl_->m);
  return impl_->arrived;
}

bool TestBackend::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock g(impl_->m);
  return impl_->arrived_cv.wait_for(g, timeout, [&] { return impl_->arrived.size() >= n; });
}

void TestBackend::release_delayed() {
  std::vector<std::weak_ptr<Session>> waiting;
  {
    std::lock_guard g(impl_->m);
    waiting.swap(impl_->delayed);
  }
  for (auto& w : waiting)
    if (auto s = w.lock()) s->release();
}

BackendOptions trusting(const TestCa& ca) {
  BackendOptions o;
  o.transport.ca_file = ca.ca_file();
  return o;
}

std::string unreachable_base_url() {
  // A port just given up by the system is not reused at once.
  net::io_context ioc;
  tcp::acceptor probe(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto port = probe.local_endpoint().port();
  probe.close();
  return "https://127.0.0.1:" + std::to_string(port) + "/api";
}

}  // namespace velmora::test
