/*
 * Requests reach the handler through an atomic pointer that is loaded once per request, so
 * answer_with can switch handlers while the server is answering; a request already under way
 * finishes on the handler it loaded.
 */
#include "support/panel_server.h"

#include <stdexcept>

namespace velmora::test {

PanelServer::PanelServer(Engine& eng, const std::filesystem::path& page) {
  auto server = ControlServer::listen("127.0.0.1", 0, [this](HttpRequest& r) -> Handling {
    H* h = current_.load();
    if (!h) return error_response(http::status::service_unavailable, "ainda não");
    return h->handle(r);
  });
  if (!server) throw std::runtime_error("control server: " + server.error());
  server_ = std::move(*server);
  port_ = server_->port();
  own_ = std::make_unique<H>(eng, port_, page);
  current_ = own_.get();
}

PanelServer::~PanelServer() { stop(); }

void PanelServer::answer_with(H* h) { current_ = h ? h : own_.get(); }

void PanelServer::stop() {
  if (server_) server_->stop();
}

}  // namespace velmora::test
