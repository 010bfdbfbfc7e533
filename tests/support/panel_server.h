#pragma once
// An engine's control server in the test process, on a free port of
// 127.0.0.1, answering through the engine's handler. The handler checks the
// Host against the port, so it is made once the server listens; a request
// that comes before it is answered 503.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "shell/control_server.h"
#include "shell/handler.h"

namespace velmora::test {

class PanelServer {
 public:
  // Listening once constructed; throws when it cannot listen. `page` is the
  // handler's control panel page.
  PanelServer(Engine& eng, const std::filesystem::path& page);
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  std::uint16_t port() const { return port_; }
  // From now on `h` answers, until the next call; null: the server's own
  // handler again. `h` outlives its use.
  void answer_with(H* h);
  // Stops the server and joins its threads; also done on destruction.
  void stop();

 private:
  std::unique_ptr<H> own_;
  std::atomic<H*> current_{nullptr};
  std::unique_ptr<ControlServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace velmora::test
