#pragma once
// The backend client: every exchange with the backend but login and
// registration goes through it, with the account key in its header.
//
// Its fields are fixed when it is built and each call makes its own exchange,
// so one client serves several threads at once without a lock.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "backend/https_exchange.h"
#include "common/json.h"
#include "common/result.h"

namespace velmora {

// How the readiness wait passes the time between its polls.
struct WaitPacing {
  std::function<double()> clock_s;
  // Pauses up to `s` seconds; false when `stop` was requested meanwhile.
  std::function<bool(double s, std::stop_token stop)> pause_s;

  // The engine's clock and a pause that a stop request cuts short.
  static WaitPacing real();
};

struct BackendOptions {
  backend::Transport transport;
  WaitPacing pacing = WaitPacing::real();
};

class SaaSClient {
 public:
  SaaSClient(std::string base_url, std::string api_key, BackendOptions options = {});

  const std::string& base() const { return base_; }
  const std::string& key() const { return key_; }

  // GET /me: the account summary.
  Result<Json> saldo() const;
  // POST /session/start: the new session's "session_id".
  Result<Json> iniciar_sessao(std::string_view engine = "velmora", std::string_view mode = "gpu") const;
  // GET /session/{sid}: the session readiness record.
  Result<Json> status_sessao(const Json& sid) const;
  // Polls the session every 3 seconds until its "status" is "pronto", for
  // `timeout` seconds, calling `ao_esperar` with the whole seconds waited
  // after each poll that found it not ready. A stop request ends the wait.
  Result<Json> esperar_pronta(const Json& sid, double timeout = 900,
                              const std::function<void(std::int64_t)>& ao_esperar = {},
                              std::stop_token stop = {}) const;
  // POST /session/{sid}/heartbeat: the answer; {"ok": false, "ended": true}
  // on an error status; {"ok": true} when nothing usable came back.
  Json heartbeat(const Json& sid) const;
  // The same exchange, failing when the backend could not be reached at all:
  // no contact, which the answer above reads as "still running".
  Result<Json> heartbeat_exchange(const Json& sid) const;
  // POST /session/{sid}/stop: the stop answer.
  Result<Json> encerrar_sessao(const Json& sid) const;
  // POST /session/fal_token: the value of "token".
  Result<Json> fal_token() const;
  // GET /personas: the persona list as received.
  Result<Json> personas() const;
  // GET /personas/{pid}: the persona record in full.
  Result<Json> persona(const Json& pid) const;
  // POST /personas: the save answer as received, or {"error": ...} built
  // from an error status's "detail".
  Result<Json> criar_persona(const Json& dados) const;
  // DELETE /personas/{pid}: {"ok": true} once the exchange completed,
  // whatever its answer.
  Result<Json> apagar_persona(const Json& pid) const;

 private:
  Result<backend::Answer> exchange(std::string_view method, const std::string& path,
                                   std::optional<std::string> json_body, double timeout_s) const;
  // The plain calls: an exchange whose answer must be a success and JSON.
  Result<Json> plain(std::string_view method, const std::string& path, double timeout_s) const;

  const std::string base_;
  const std::string key_;
  const BackendOptions options_;
};

}  // namespace velmora
