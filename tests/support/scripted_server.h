#pragma once
// What the tests' scripted servers share: the TLS server of serving/ on
// loopback, with a certificate from a test authority, ready once constructed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serving/tls_server.h"
#include "support/test_ca.h"

namespace velmora::test {

class ScriptedServer {
 public:
  struct Options {
    // Names in the server's certificate; a name that the client does not use
    // makes the host-name check fail.
    std::vector<std::string> cert_names{"127.0.0.1"};
    // Signs the certificate; TestCa::shared() when none is given.
    const TestCa* ca = nullptr;
  };

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>"
  std::string origin() const;
  // Stops serving, ends the connections and joins the server's threads. A
  // derived server does it first in its destructor: its handlers use its
  // members.
  void stop();

 protected:
  ScriptedServer() = default;
  ~ScriptedServer();
  // Listening once this returns; throws when it cannot listen.
  void serve(const Options& options, serving::Handlers handlers, serving::TlsServer::Options server_options);
  serving::TlsServer& server() const { return *server_; }

 private:
  std::unique_ptr<serving::TlsServer> server_;
};

}  // namespace velmora::test
