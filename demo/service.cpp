/*
 * Brings the demo backend up in order and takes it down again. start() opens the data folder, gets
 * a certificate from the local authority, opens the store and checks for the face cascade; the
 * first step to fail ends it with that step's error. Only then are the backend, the server that
 * calls it and the metering thread made. Both callers hold a plain pointer to the backend, so it
 * must outlive them.
 */
#include "demo/service.h"

#include <condition_variable>
#include <stop_token>
#include <thread>

#include "demo/backend.h"
#include "demo/data_folder.h"
#include "demo/face_transform.h"
#include "serving/cert_authority.h"
#include "serving/tls_server.h"

namespace velmora::demo {

// Members are destroyed from the last to the first: the thread, then the server, then the backend
// that both of them use.
struct DemoService::Impl {
  Config config;
  std::unique_ptr<Backend> backend;
  std::unique_ptr<serving::TlsServer> server;
  std::jthread meter;
};

DemoService::DemoService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DemoService::~DemoService() { stop(); }

Result<std::unique_ptr<DemoService>> DemoService::start(const Config& config) {
  using R = Result<std::unique_ptr<DemoService>>;
  if (auto folder = open_data_folder(config.data_dir); !folder) return R::fail(folder.error());
  auto ca = load_or_make_authority(config.data_dir, "Velmora Demo CA");
  if (!ca) return R::fail(ca.error());
  auto cert = (*ca)->issue({"127.0.0.1", "localhost"});
  if (!cert) return R::fail(cert.error());
  auto store = Store::open(config.data_dir / "demo.sqlite3");
  if (!store) return R::fail(store.error());
  if (!std::filesystem::exists(default_face_cascade()))
    return R::fail("no face cascade at " + default_face_cascade().string() + " (install opencv-data)");

  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->backend = std::make_unique<Backend>(config, std::move(*store), default_face_cascade());
  Backend* backend = impl->backend.get();
  serving::Handlers handlers{[backend](const serving::HttpRequest& r) { return backend->handle(r); },
                             [backend](const serving::HttpRequest& r) { return backend->open_stream(r); }};
  serving::TlsServer::Options options;
  options.port = config.port;
  auto server = serving::TlsServer::start(*cert, std::move(handlers), options);
  if (!server) return R::fail(server.error());
  impl->server = std::move(*server);
  // The origin takes the port the server reports, so it can be set only once the server has
  // started.
  backend->set_origin("https://127.0.0.1:" + std::to_string(impl->server->port()));

  // Sessions run out of credits, or lose their client, without a request to
  // notice it; a quarter of a second keeps the end prompt.
  impl->meter = std::jthread([backend](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is constantly false, so a timeout and a stop request both enter the loop body,
    // where the token tells them apart. The mutex guards nothing; the wait merely needs one.
    while (!cv.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; })) {
      if (stop.stop_requested()) return;
      try {
        backend->meter();
      } catch (const std::exception&) {
        // a busy or broken database: the next pass tries again
      }
    }
  });
  return R::ok(std::make_unique<DemoService>(std::move(impl)));
}

std::string DemoService::base_url() const { return "https://127.0.0.1:" + std::to_string(port()) + "/api"; }
std::uint16_t DemoService::port() const { return impl_->server ? impl_->server->port() : 0; }
std::filesystem::path DemoService::ca_file() const { return impl_->config.data_dir / "ca.pem"; }

void DemoService::stop() {
  // The thread is joined before the server stops. A second call, as from the destructor after
  // main's own, skips the joined thread but reaches the server's stop again.
  if (impl_->meter.joinable()) {
    impl_->meter.request_stop();
    impl_->meter.join();
  }
  if (impl_->server) impl_->server->stop();
}

}  // namespace velmora::demo
