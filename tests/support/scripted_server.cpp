/*
 * serve issues a certificate for the requested names and starts the TLS server with the derived
 * class's handlers. port, origin and server dereference server_, so they need a serve that has
 * succeeded; stop may be called without one.
 */
#include "support/scripted_server.h"

#include <stdexcept>

namespace velmora::test {

ScriptedServer::~ScriptedServer() { stop(); }

void ScriptedServer::serve(const Options& options, serving::Handlers handlers,
                           serving::TlsServer::Options server_options) {
  const TestCa& ca = options.ca ? *options.ca : TestCa::shared();
  auto started = serving::TlsServer::start(ca.issue(options.cert_names), std::move(handlers), server_options);
  if (!started) throw std::runtime_error("test server: " + started.error());
  server_ = std::move(*started);
}

std::uint16_t ScriptedServer::port() const { return server_->port(); }

std::string ScriptedServer::origin() const { return "https://127.0.0.1:" + std::to_string(port()); }

void ScriptedServer::stop() {
  if (server_) server_->stop();
}

}  // namespace velmora::test
