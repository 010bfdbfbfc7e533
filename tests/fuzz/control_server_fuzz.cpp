// The control server's connection and request handler over an in-memory
// stream: whatever bytes a client sends, the server answers with well-formed
// HTTP or closes, and never crashes, hangs or leaks.
//
// The engine has no account (no key file), so no route reaches the backend;
// the two that would reach outside anyway, a login and the device list, get a
// stand-in answer after the handler has read their request.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http.hpp>

#include "engine/engine.h"
#include "shell/handler.h"
#include "shell/http_session.h"

namespace beast = boost::beast;
using TestStream = beast::test::stream;

namespace velmora {

template <>
struct StreamControl<TestStream> {
  static void deadline(TestStream&, std::chrono::milliseconds) {}
  static void no_deadline(TestStream&) {}
  static void shutdown_send(TestStream& s) { s.close(); }
  static void close(TestStream& s) { s.close(); }
};

}  // namespace velmora

namespace {

using namespace velmora;

struct World {
  std::filesystem::path dir;
  std::unique_ptr<Engine> eng;
  std::unique_ptr<H> h;
  ThreadSet request_threads;
  std::unique_ptr<SessionContext> context;

  World() {
    char tmpl[] = "/tmp/velmora-fuzz-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir / "painel.html") << "<html>painel</html>";
    Constants c;
    c.BACKEND = "https://127.0.0.1:9/api";
    c.KEYFILE = dir / ".velmora_key";
    EngineHooks hooks;
    hooks.listar_cameras = nullptr;
    eng = std::make_unique<Engine>(c, hooks);
    h = std::make_unique<H>(*eng, c.PORT, dir / "painel.html");
    ServerOptions options;
    options.body_limit = 64 * 1024;  // what a fuzz input can reach
    context = std::make_unique<SessionContext>(
        SessionContext{options, [this](HttpRequest& req) { return handle(req); }, request_threads});
  }

  Handling handle(HttpRequest& req) {
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    Handling handling = h->handle(req);
    if (std::holds_alternative<Job>(handling) && (path == "/api/auth" || path == "/api/devices"))
      return H::_send(Json{{"error", "fora do teste"}}, http::status::service_unavailable);
    return handling;
  }
};

World& world() {
  static World w;
  return w;
}

// The server's output must be whole answers, one after another.
void check_answers(std::string_view out) {
  while (!out.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    beast::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(out.data(), out.size()), ec);
    if (ec || !parser.is_done()) std::abort();
    out.remove_prefix(used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  boost::asio::io_context ioc;
  TestStream server(ioc), client(ioc);
  server.connect(client);
  server.append(std::string_view(reinterpret_cast<const char*>(data), size));
  server.close_remote();  // the client has sent everything it will

  auto session = std::make_shared<HttpSession<TestStream>>(std::move(server), *w.context);
  std::weak_ptr<HttpSession<TestStream>> alive = session;
  session->run();
  session.reset();
  // Answers of request threads arrive by post: keep the loop until the
  // connection has ended.
  auto guard = boost::asio::make_work_guard(ioc);
  while (!alive.expired()) ioc.run_one_for(std::chrono::milliseconds(50));
  guard.reset();
  ioc.run();
  w.request_threads.wait_all_finished(std::chrono::seconds(10));
  check_answers(client.str());
  return 0;
}
