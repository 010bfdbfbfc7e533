#include "shell/control_server.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core.hpp>

#include "common/json.h"
#include "common/thread_set.h"
#include "shell/http_session.h"

namespace velmora {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// How long the acceptor rests after a failed accept (out of descriptors, say).
constexpr std::chrono::milliseconds kAcceptPause{50};

int default_io_threads() { return std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 2), 2, 6); }

HttpResponse error_response(http::status status, std::string_view reason) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = dump_ascii(Json{{"error", reason}});
  return res;
}

// An event loop with a thread of its own. Each connection lives on one loop,
// so its handlers never run at once and need no strand, and an answer
// leaves from the thread that read its request.
struct IoLoop {
  net::io_context ioc{1};
  // A timer opens the loop's reactor (its epoll, event and timer
  // descriptors) now rather than with the loop's first connection, so the
  // program's descriptors do not grow as connections are dealt out.
  net::steady_timer opens_reactor{ioc};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  std::thread thread;
};

struct ControlServer::Impl {
  // Before the loops: a connection that goes with them takes itself off the
  // list and reads the context.
  ConnectionList connections;
  ThreadSet request_threads;
  SessionContext context;
  std::vector<std::unique_ptr<IoLoop>> loops;
  tcp::acceptor acceptor;
  net::steady_timer accept_pause;
  std::size_t next_loop = 0;
  std::uint16_t port = 0;
  std::once_flag stopped;

  Impl(RequestHandler h, ServerOptions o)
      : connections(o.max_connections),
        request_threads(o.max_request_threads),
        context{o, std::move(h), request_threads, &connections},
        loops(make_loops(o.io_threads)),
        acceptor(loops.front()->ioc),
        accept_pause(loops.front()->ioc) {}

  static std::vector<std::unique_ptr<IoLoop>> make_loops(int n) {
    std::vector<std::unique_ptr<IoLoop>> v;
    for (int i = 0; i < std::max(1, n); ++i) v.push_back(std::make_unique<IoLoop>());
    return v;
  }

  void accept();
};

void ControlServer::Impl::accept() {
  auto& loop = *loops[next_loop++ % loops.size()];
  acceptor.async_accept(loop.ioc, [this](beast::error_code ec, ServerStream::socket_type socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, say: pause instead of spinning.
      accept_pause.expires_after(kAcceptPause);
      accept_pause.async_wait([this](beast::error_code) {
        if (acceptor.is_open()) accept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession<ServerStream>>(ServerStream(std::move(socket)), context)->run();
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
#ifdef _WIN32
  // Windows lets a second program bind a port taken with SO_REUSEADDR: the
  // port is this program's alone, and a second start finds it taken.
  if (!ec) impl->acceptor.set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    if (ec == net::error::address_in_use)
      return R::fail("a porta " + std::to_string(port) + " de " + address + " já está em uso");
    return R::fail("não foi possível escutar em " + address + ":" + std::to_string(port) + ": " + ec.message());
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->accept();
  for (auto& loop : impl->loops) loop->thread = std::thread([&ioc = loop->ioc] { ioc.run(); });
  return R::ok(std::unique_ptr<ControlServer>(new ControlServer(std::move(impl))));
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
  std::call_once(impl_->stopped, [this] {
    for (auto& loop : impl_->loops) loop->ioc.stop();
    for (auto& loop : impl_->loops)
      if (loop->thread.joinable()) loop->thread.join();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    // Answers of requests still running are posted to the stopped loop and
    // dropped with it.
    impl_->request_threads.join_all();
  });
}

std::uint16_t ControlServer::port() const { return impl_->port; }

}  // namespace velmora
