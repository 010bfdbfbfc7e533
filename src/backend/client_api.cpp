/*
 * Turns each backend operation into one HTTPS exchange and its answer into a Result.
 * Caller-supplied ids become path segments first, so an id that cannot form one makes no exchange.
 * Calls that need only a success status and JSON share one helper; starting a session, heartbeats,
 * saving and deleting a persona read the status themselves, because an error there has its own
 * meaning. The readiness wait is a loop over the session status call, timed by the clock and pause
 * held in the options.
 */
#include "backend/client_api.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "backend/path_segment.h"
#include "common/clock.h"

namespace velmora {
namespace {

// How long each exchange may take, whole, in seconds: a summary or a list
// answers at once; starting or stopping a session, and a persona with its
// picture and voice sample, take longer.
constexpr double kQuickS = 15;
constexpr double kHeartbeatS = 10;
constexpr double kSessionChangeS = 30;
constexpr double kTokenS = 20;
constexpr double kPersonaRecordS = 25;
constexpr double kPersonaSaveS = 30;

}  // namespace

namespace {

using backend::Answer;

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<Json> fail(std::string why) { return Result<Json>::fail(std::move(why)); }

Result<Json> read_json(const Answer& answer, std::string_view method, const std::string& url) {
  auto parsed = parse_json(answer.body);
  if (!parsed) return fail("resposta não é JSON (" + std::string(method) + " " + url + "): " + parsed.error());
  return parsed;
}

// With segment "abc" and tail "/stop" this gives "/session/abc/stop"; an empty tail names the
// session itself.
Result<std::string> session_path(const Json& sid, std::string_view tail = {}) {
  auto segment = backend::path_segment(sid);
  if (!segment) return Result<std::string>::fail("sessão: " + segment.error());
  return Result<std::string>::ok("/session/" + *segment + std::string(tail));
}

}  // namespace

WaitPacing WaitPacing::real() {
  WaitPacing p;
  p.clock_s = now_s;
  // The mutex and condition variable are local, so no other code can notify them. The _any variant
  // is used because its wait_for accepts a stop token; a stop requested before the call ends the
  // pause at once.
  p.pause_s = [](double s, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing but a stop request ends the pause early.
    cv.wait_for(lock, stop, std::chrono::duration<double>(s), [] { return false; });
    return !stop.stop_requested();
  };
  return p;
}

SaaSClient::SaaSClient(std::string base_url, std::string api_key, BackendOptions options)
    : base_(without_trailing_slashes(std::move(base_url))), key_(std::move(api_key)), options_(std::move(options)) {}

Result<Answer> SaaSClient::exchange(std::string_view method, const std::string& path,
                                    std::optional<std::string> json_body, double timeout_s) const {
  // The two empty fields are the file and the user agent, which these calls leave unset.
  backend::Exchange ex{method, base_ + path, key_, std::move(json_body), timeout_s, {}, {}};
  return backend::send(ex, options_.transport);
}

Result<Json> SaaSClient::plain(std::string_view method, const std::string& path, double timeout_s) const {
  auto answer = exchange(method, path, std::nullopt, timeout_s);
  if (!answer) return fail(answer.error());
  // Tested before the body is parsed, so an error status with an HTML page is reported as that
  // status and not as invalid JSON.
  if (backend::is_error_status(answer->status)) return fail(backend::describe_status(method, base_ + path, answer->status));
  return read_json(*answer, method, base_ + path);
}

Result<Json> SaaSClient::saldo() const { return plain("GET", "/me", kQuickS); }

Result<Json> SaaSClient::iniciar_sessao(std::string_view engine, std::string_view mode) const {
  const std::string path = "/session/start";
  Json body{{"engine", std::string(engine)}, {"mode", std::string(mode)}};
  auto answer = exchange("POST", path, backend::request_body(body), kSessionChangeS);
  if (!answer) return fail(answer.error());
  // Checked before the generic error status, whatever the body says.
  if (answer->status == 402) return fail("sem creditos — recarregue");
  if (backend::is_error_status(answer->status)) {
    // A refusal that says why (one session at a time, say) is shown with its reason.
    std::string why = backend::describe_status("POST", base_ + path, answer->status);
    // Only a non-empty string "detail" replaces the plain description, which then follows in
    // brackets: "ocupado (HTTP 409 em POST .../session/start)". A body that is not JSON, or a
    // detail of another type, leaves the description as it was.
    if (auto parsed = parse_json(answer->body); parsed && parsed->is_object())
      if (auto d = parsed->find("detail"); d != parsed->end() && d->is_string() && !d->get_ref<const std::string&>().empty())
        why = d->get<std::string>() + " (" + why + ")";
    return fail(why);
  }
  auto record = read_json(*answer, "POST", base_ + path);
  if (!record) return record;
  if (!record->is_object() || !record->contains("session_id")) return fail("a resposta de " + base_ + path + " não traz \"session_id\"");
  return Result<Json>::ok((*record)["session_id"]);
}

Result<Json> SaaSClient::status_sessao(const Json& sid) const {
  auto path = session_path(sid);
  if (!path) return fail(path.error());
  return plain("GET", *path, kQuickS);
}

// A failed poll ends the wait at once, without a retry. A timeout of zero or less fails without
// polling. The limit can be overrun: with 900, a poll begun at 899 s may use its own 15 s and, if
// not ready, is still followed by a pause.
Result<Json> SaaSClient::esperar_pronta(const Json& sid, double timeout,
                                        const std::function<void(std::int64_t)>& ao_esperar,
                                        std::stop_token stop) const {
  const auto& pacing = options_.pacing;
  const double start_s = pacing.clock_s();
  // The limit is looked at only before a poll: a poll that begins just
  // before it may still find the session ready.
  while (pacing.clock_s() - start_s < timeout) {
    if (stop.stop_requested()) return fail("espera interrompida");
    auto record = status_sessao(sid);
    if (!record) return record;
    if (!record->is_object()) return fail("o registro da sessão não é um objeto JSON");
    auto it = record->find("status");
    // A missing or non-string "status" counts as not ready, so polling goes on.
    if (it != record->end() && it->is_string() && it->get_ref<const std::string&>() == "pronto") return record;
    if (ao_esperar) {
      // Clamped in case the injected clock steps back; 7.9 s waited is reported as 7.
      double waited_s = std::max(0.0, pacing.clock_s() - start_s);
      ao_esperar(static_cast<std::int64_t>(std::floor(waited_s)));
    }
    if (!pacing.pause_s(3.0, stop)) return fail("espera interrompida");
  }
  return fail("a GPU nao ficou pronta a tempo");
}

// A failure means that the exchange itself did not complete. An id that forms no path is answered
// as still running, with nothing sent.
Result<Json> SaaSClient::heartbeat_exchange(const Json& sid) const {
  // No news of the session is not news of its end: only an error status
  // says the backend ended it.
  const Json still_running{{"ok", true}};
  auto path = session_path(sid, "/heartbeat");
  if (!path) return Result<Json>::ok(still_running);
  auto answer = exchange("POST", *path, std::nullopt, kHeartbeatS);
  if (!answer) return fail(answer.error());
  // Any status from 400 to 599 counts as the end, a 503 as much as a 404.
  if (backend::is_error_status(answer->status)) return Result<Json>::ok(Json{{"ok", false}, {"ended", true}});
  auto parsed = parse_json(answer->body);
  return Result<Json>::ok(parsed ? *parsed : still_running);
}

// Folds lost contact into "still running"; a caller that must tell the two apart uses
// heartbeat_exchange.
Json SaaSClient::heartbeat(const Json& sid) const {
  auto answer = heartbeat_exchange(sid);
  return answer ? *answer : Json{{"ok", true}};
}

Result<Json> SaaSClient::encerrar_sessao(const Json& sid) const {
  auto path = session_path(sid, "/stop");
  if (!path) return fail(path.error());
  return plain("POST", *path, kSessionChangeS);
}

Result<Json> SaaSClient::fal_token() const {
  auto answer = plain("POST", "/session/fal_token", kTokenS);
  if (!answer) return answer;
  if (!answer->is_object() || !answer->contains("token"))
    return fail("a resposta de " + base_ + "/session/fal_token não traz \"token\"");
  return Result<Json>::ok((*answer)["token"]);
}

Result<Json> SaaSClient::personas() const { return plain("GET", "/personas", kQuickS); }

Result<Json> SaaSClient::persona(const Json& pid) const {
  auto segment = backend::path_segment(pid);
  if (!segment) return fail("persona: " + segment.error());
  return plain("GET", "/personas/" + *segment, kPersonaRecordS);
}

// A refusal by the backend comes back as a successful Result holding "error", so callers must look
// inside the value too. The body is parsed before the status is tested, since the reason is in it;
// an error status with a non-JSON body therefore fails as unreadable JSON.
Result<Json> SaaSClient::criar_persona(const Json& dados) const {
  const std::string path = "/personas";
  auto answer = exchange("POST", path, backend::request_body(dados), kPersonaSaveS);
  if (!answer) return fail(answer.error());
  auto parsed = read_json(*answer, "POST", base_ + path);
  if (!parsed) return parsed;
  if (backend::is_error_status(answer->status)) {
    if (!parsed->is_object())
      return fail(backend::describe_status("POST", base_ + path, answer->status) + ": resposta não é um objeto JSON");
    // The detail keeps its JSON type, so a list or an object reaches the caller unchanged.
    auto detail = parsed->find("detail");
    return Result<Json>::ok(Json{{"error", detail != parsed->end() ? *detail : Json("erro ao salvar")}});
  }
  return parsed;
}

Result<Json> SaaSClient::apagar_persona(const Json& pid) const {
  auto segment = backend::path_segment(pid);
  if (!segment) return fail("persona: " + segment.error());
  // Neither status nor body is read, so an empty answer needs no parsing and a 404 for a persona
  // already gone also gives ok.
  auto answer = exchange("DELETE", "/personas/" + *segment, std::nullopt, kQuickS);
  if (!answer) return fail(answer.error());
  return Result<Json>::ok(Json{{"ok", true}});
}

}  // namespace velmora
