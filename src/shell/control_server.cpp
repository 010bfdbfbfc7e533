#include "shell/control_server.h"

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>

#include "common/json.h"
#include "common/thread_set.h"

namespace velmora {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

HttpResponse error_response(http::status status, std::string_view reason) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = dump_ascii(Json{{"error", reason}});
  return res;
}

namespace {
class Session;
}  // namespace

struct ControlServer::Impl {
  ServerOptions options;
  RequestHandler handler;
  // The open connections, oldest first. Before the I/O context: a connection
  // that goes with it takes itself off the list.
  std::mutex connections_m;
  std::list<std::weak_ptr<Session>> connections;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_pause{ioc};
  std::vector<std::thread> io_threads;
  ThreadSet request_threads;
  std::uint16_t port = 0;
  std::once_flag stopped;

  Impl(RequestHandler h, ServerOptions o)
      : options(o), handler(std::move(h)), ioc(o.io_threads), request_threads(o.max_request_threads) {}

  void accept();
};

namespace {

bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_version).category();
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, ControlServer::Impl& server) : stream_(std::move(socket)), server_(server) {}
  ~Session() {
    std::lock_guard g(server_.connections_m);
    server_.connections.erase(entry_);
  }

  // Enters the connection in the server's list, dropping the oldest one
  // that is not being answered when the list is full.
  void enlist() {
    // Let go only after the lock: the last reference to a connection takes
    // it off the list.
    std::vector<std::shared_ptr<Session>> seen;
    std::shared_ptr<Session> dropped;
    {
      std::lock_guard g(server_.connections_m);
      std::size_t kept = 0;
      for (auto& w : server_.connections) {
        auto s = w.lock();
        if (!s) continue;
        seen.push_back(s);
        if (s->dropping_.load()) continue;  // on its way out already
        ++kept;
        if (!dropped && !s->answering_.load()) dropped = s;
      }
      if (kept < server_.options.max_connections) dropped = nullptr;
      if (dropped) dropped->dropping_ = true;
      entry_ = server_.connections.insert(server_.connections.end(), weak_from_this());
    }
    if (dropped) net::post(dropped->stream_.get_executor(), [dropped] { dropped->close(); });
  }

  void run() {
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::read_header, shared_from_this()));
  }

 private:
  void read_header() {
    parser_.emplace();
    parser_->body_limit(server_.options.body_limit);
    parser_->header_limit(16 * 1024);
    // One deadline for the whole request: a client that trickles is cut off.
    stream_.expires_after(server_.options.read_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  void on_header(beast::error_code ec, std::size_t) {
    if (ec) return on_read_error(ec);
    if (parser_->is_done()) return on_request();
    auto expect = parser_->get()[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                         if (write_ec) return self->close();
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->on_read_error(ec);
      self->on_request();
    });
  }

  void on_read_error(const beast::error_code& ec) {
    if (ec == http::error::body_limit) return refuse(error_response(http::status::payload_too_large, "corpo grande demais"));
    if (ec == http::error::header_limit)
      return refuse(error_response(http::status::request_header_fields_too_large, "cabeçalhos grandes demais"));
    if (ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding)
      return refuse(error_response(http::status::bad_request, "Content-Length inválido"));
    if (is_parse_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
      return refuse(error_response(http::status::bad_request, "pedido malformado"));
    close();  // the client went away or let the deadline pass
  }

  void on_request() {
    answering_ = true;
    stream_.expires_never();
    HttpRequest req = parser_->release();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    Handling handling;
    try {
      handling = server_.handler(req);
    } catch (const std::exception& e) {
      handling = error_response(http::status::internal_server_error, e.what());
    }
    if (auto* res = std::get_if<HttpResponse>(&handling)) return write(std::move(*res));

    auto job = std::get<Job>(std::move(handling));
    auto self = shared_from_this();
    bool started = server_.request_threads.spawn([self, job = std::move(job)] {
      HttpResponse res;
      try {
        res = job();
      } catch (const std::exception& e) {
        res = error_response(http::status::internal_server_error, e.what());
      }
      net::post(self->stream_.get_executor(),
                [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
    });
    if (!started) write(error_response(http::status::service_unavailable, "ocupado, tente de novo"));
  }

  // The answer as it goes out: the request's version and keep-alive, the
  // server's name and the length, under the write deadline.
  std::shared_ptr<HttpResponse> framed(HttpResponse res) {
    res.version(version_);
    res.keep_alive(keep_alive_);
    res.set(http::field::server, "velmora");
    res.prepare_payload();
    stream_.expires_after(server_.options.write_timeout);
    return std::make_shared<HttpResponse>(std::move(res));
  }

  void write(HttpResponse res) {
    auto sp = framed(std::move(res));
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (sp->need_eof()) return self->close();
      self->answering_ = false;
      self->read_header();
    });
  }

  // Answers a request that could not be read and ends the connection; what the
  // client still sends is read and dropped for a moment, so that the answer is
  // not lost to a reset.
  void refuse(HttpResponse res) {
    keep_alive_ = false;
    auto sp = framed(std::move(res));
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->stream_.expires_after(std::chrono::seconds(2));
      self->drain();
    });
  }

  void drain() {
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  ControlServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  std::array<char, 4096> scratch_{};
  std::list<std::weak_ptr<Session>>::iterator entry_;
  std::atomic<bool> answering_{false};  // from a whole request to its answer's end
  std::atomic<bool> dropping_{false};   // chosen to make room for a newer connection
};

}  // namespace

void ControlServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, say: pause instead of spinning.
      accept_pause.expires_after(std::chrono::milliseconds(50));
      accept_pause.async_wait([this](beast::error_code) {
        if (acceptor.is_open()) accept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket), *this);
    session->enlist();
    session->run();
    accept();
  });
}

Result<std::unique_ptr<ControlServer>> ControlServer::listen(const std::string& address, std::uint16_t port,
                                                             RequestHandler handler, ServerOptions options) {
  using R = Result<std::unique_ptr<ControlServer>>;
  auto impl = std::make_unique<Impl>(std::move(handler), options);
  beast::error_code ec;
  auto addr = net::ip::make_address(address, ec);
  if (ec) return R::fail("endereço inválido: " + address);
  tcp::endpoint endpoint(addr, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    if (ec == net::error::address_in_use)
      return R::fail("a porta " + std::to_string(port) + " de " + address + " já está em uso");
    return R::fail("não foi possível escutar em " + address + ":" + std::to_string(port) + ": " + ec.message());
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->accept();
  for (int i = 0; i < std::max(1, options.io_threads); ++i) impl->io_threads.emplace_back([&ioc = impl->ioc] { ioc.run(); });
  return R::ok(std::unique_ptr<ControlServer>(new ControlServer(std::move(impl))));
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->ioc.stop();
    for (auto& t : impl_->io_threads) t.join();
    impl_->io_threads.clear();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    // Answers of requests still running are posted to the stopped loop and
    // dropped with it.
    impl_->request_threads.join_all();
  });
}

std::uint16_t ControlServer::port() const { return impl_->port; }

}  // namespace velmora
