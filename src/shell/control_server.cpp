#include "shell/control_server.h"

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>

#include "common/json.h"
#include "common/thread_set.h"
#include "shell/http_session.h"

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

struct ControlServer::Impl {
  // Before the I/O context: a connection that goes with it takes itself off the list.
  ConnectionList connections;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_pause{ioc};
  std::vector<std::thread> io_threads;
  ThreadSet request_threads;
  SessionContext context;
  std::uint16_t port = 0;
  std::once_flag stopped;

  Impl(RequestHandler h, ServerOptions o)
      : connections(o.max_connections),
        ioc(o.io_threads),
        request_threads(o.max_request_threads),
        context{o, std::move(h), request_threads, &connections} {}

  void accept();
};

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
    std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), context)->run();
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
