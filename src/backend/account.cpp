// The engine's account: registration and login, the key kept on disk between
// runs, the account summary, logout, and the three persona operations.

#include <memory>
#include <string>

#include "backend/client_api.h"
#include "backend/key_file.h"
#include "backend/login_exchange.h"
#include "engine/engine.h"

namespace velmora {
namespace {

Json refused(Json why) { return Json{{"ok", false}, {"error", std::move(why)}}; }

// A member's value, or `fallback` when the object has no such member; present
// members pass unchanged, null included.
Json member_or(const Json& obj, const char* name, Json fallback) {
  auto it = obj.find(name);
  return it == obj.end() ? std::move(fallback) : *it;
}

}  // namespace

void Engine::_load_account() {
  auto stored = backend::read_key_file(C.KEYFILE);
  key.set(stored);
  if (stored) api.set(std::make_shared<SaaSClient>(C.BACKEND, *stored, backend_options()));
  credits.set(nullptr);
}

Json Engine::auth(const Json& auth_mode, const Json& email, const Json& senha) {
  const bool login = auth_mode.is_string() && auth_mode.get_ref<const std::string&>() == "login";
  auto answer = backend::login_exchange(C.BACKEND, login, email, senha, backend_options().transport);
  if (!answer) return refused("erro de conexão: " + answer.error());
  const Json& a = answer->body;
  if (!a.is_object()) return refused("erro de conexão: a resposta não é um objeto JSON");

  if (backend::is_error_status(answer->status)) return refused(member_or(a, "detail", "não deu certo"));
  if (member_blank(a, "api_key")) {
    return refused(member_blank(a, "message") ? Json("Confirme seu e-mail para entrar.") : a["message"]);
  }
  const Json& new_key = a["api_key"];
  if (!new_key.is_string() || !backend::usable_key(new_key.get_ref<const std::string&>()))
    return refused("erro de conexão: a resposta trouxe uma api_key inválida");
  const std::string& k = new_key.get_ref<const std::string&>();

  {
    // The file first: when it cannot be written the engine keeps the account
    // it had, rather than a key that the next start would not find.
    std::lock_guard serial(conta_lk);
    auto written = backend::write_key_file(C.KEYFILE, k);
    if (!written) return refused("erro de conexão: " + written.error());
    key.set(k);
    api.set(std::make_shared<SaaSClient>(C.BACKEND, k, backend_options()));
    credits.set(member_or(a, "creditos", nullptr));
  }
  // The answer's own defaults differ from the stored credits' on purpose: a
  // login without "creditos" shows 0 here and null in the status.
  return Json{{"ok", true}, {"email", member_or(a, "email", email)}, {"credits", member_or(a, "creditos", 0)}};
}

Json Engine::me() {
  auto client = api.get();
  if (!client) return Json{{"ok", false}};
  // Held key, no summary: the reason tells the panel that the account is
  // there but the backend did not answer for it, unlike a logged-out engine.
  auto failed = [](std::string why) { return Json{{"ok", false}, {"error", std::move(why)}}; };
  auto summary = client->saldo();
  if (!summary) return failed(summary.error());
  if (!summary->is_object()) return failed("o resumo da conta não é um objeto JSON");
  const Json& s = *summary;
  if (!s.contains("creditos")) return failed("o resumo da conta não traz \"creditos\"");
  // Stored before "email" is looked at: the balance is news even when the
  // summary is otherwise unusable.
  credits.set(s["creditos"]);
  if (!s.contains("email")) return failed("o resumo da conta não traz \"email\"");
  return Json{{"ok", true},
              {"email", s["email"]},
              {"credits", s["creditos"]},
              {"rates", member_or(s, "rates", Json::object())},
              {"decart_ok", member_or(s, "decart_ok", false)}};
}

Json Engine::logout() {
  {
    std::lock_guard serial(conta_lk);
    // Taken away first: no start gets past its test of the login from here on.
    api.set(nullptr);
    key.set(std::nullopt);
    backend::remove_key_file(C.KEYFILE);
  }
  // A session that runs, or is being prepared, is ended with the account it
  // began with, so that no metered GPU goes on with nobody to stop it.
  (void)stop_session(nullptr, true);
  return Json{{"ok", true}};
}

Json Engine::personas() {
  auto client = api.get();
  if (!client) return Json::array();
  auto list = client->personas();
  return list ? *list : Json::array();
}

Json Engine::criar_persona(const Json& dados) {
  auto client = api.get();
  if (!client) return Json{{"error", "não logado"}};
  auto saved = client->criar_persona(dados);
  if (!saved) return Json{{"error", saved.error()}};
  return *saved;
}

Json Engine::apagar_persona(const Json& pid) {
  auto client = api.get();
  if (!client) return Json{{"ok", false}};
  // An absent or null id fails in the client before any exchange is made.
  auto deleted = client->apagar_persona(pid);
  if (!deleted) return refused(deleted.error());
  return *deleted;
}

}  // namespace velmora
