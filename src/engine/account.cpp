// The account: registration and login, the key kept on disk between runs,
// the account summary, logout, and the three persona operations.

#include "engine/account.h"

#include <utility>

#include "backend/key_file.h"
#include "backend/login_exchange.h"

namespace velmora {
namespace {

Json refused(Json why) { return Json{{"ok", false}, {"error", std::move(why)}}; }

}  // namespace

Account::Account(std::string backend_url, std::filesystem::path key_file, BackendOptions options)
    : backend_url_(std::move(backend_url)), key_file_(std::move(key_file)), options_(std::move(options)) {
  key_ = backend::read_key_file(key_file_);
  if (key_) client_ = std::make_shared<SaaSClient>(backend_url_, *key_, options_);
}

std::shared_ptr<SaaSClient> Account::client() const {
  std::lock_guard g(m_);
  return client_;
}

std::optional<std::string> Account::key() const {
  std::lock_guard g(m_);
  return key_;
}

Json Account::credits() const {
  std::lock_guard g(m_);
  return credits_;
}

void Account::set_credits(Json c) {
  std::lock_guard g(m_);
  credits_.swap(c);
}

Json Account::auth(const Json& auth_mode, const Json& email, const Json& senha) {
  const bool login = auth_mode.is_string() && auth_mode.get_ref<const std::string&>() == "login";
  auto answer = backend::login_exchange(backend_url_, login, email, senha, options_.transport);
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
    // The file first: when it cannot be written the client keeps the account
    // it had, rather than a key that the next start would not find.
    std::lock_guard serial(serial_);
    auto written = backend::write_key_file(key_file_, k);
    if (!written) return refused("erro de conexão: " + written.error());
    auto client = std::make_shared<SaaSClient>(backend_url_, k, options_);
    Json credits = member_or(a, "creditos", nullptr);
    std::lock_guard g(m_);
    key_ = k;
    client_.swap(client);
    credits_.swap(credits);
  }
  // The answer's own defaults differ from the stored credits' on purpose: a
  // login without "creditos" shows 0 here and null in the status.
  return Json{{"ok", true}, {"email", member_or(a, "email", email)}, {"credits", member_or(a, "creditos", 0)}};
}

Json Account::me() {
  auto c = client();
  if (!c) return Json{{"ok", false}};
  // Held key, no summary: the reason tells the panel that the account is
  // there but the backend did not answer for it, unlike a logged-out client.
  auto failed = [](std::string why) { return Json{{"ok", false}, {"error", std::move(why)}}; };
  auto summary = c->saldo();
  if (!summary) return failed(summary.error());
  if (!summary->is_object()) return failed("o resumo da conta não é um objeto JSON");
  const Json& s = *summary;
  if (!s.contains("creditos")) return failed("o resumo da conta não traz \"creditos\"");
  // Stored before "email" is looked at: the balance is news even when the
  // summary is otherwise unusable.
  set_credits(s["creditos"]);
  if (!s.contains("email")) return failed("o resumo da conta não traz \"email\"");
  return Json{{"ok", true},
              {"email", s["email"]},
              {"credits", s["creditos"]},
              {"rates", member_or(s, "rates", Json::object())},
              {"decart_ok", member_or(s, "decart_ok", false)}};
}

void Account::forget() {
  std::lock_guard serial(serial_);
  std::shared_ptr<SaaSClient> gone;
  {
    // Taken away first: no start gets past its test of the login from here on.
    std::lock_guard g(m_);
    gone.swap(client_);
    key_.reset();
  }
  backend::remove_key_file(key_file_);
}

Json Account::personas() {
  auto c = client();
  if (!c) return Json::array();
  auto list = c->personas();
  return list ? *list : Json::array();
}

Json Account::criar_persona(const Json& dados) {
  auto c = client();
  if (!c) return Json{{"error", "não logado"}};
  auto saved = c->criar_persona(dados);
  if (!saved) return Json{{"error", saved.error()}};
  return *saved;
}

Json Account::apagar_persona(const Json& pid) {
  auto c = client();
  if (!c) return Json{{"ok", false}};
  // An absent or null id fails in the client before any exchange is made.
  auto deleted = c->apagar_persona(pid);
  if (!deleted) return refused(deleted.error());
  return *deleted;
}

Json Account::salvar_sync(const Json& pid, const Json& sync_ms) {
  auto fail = [](const std::string& why) { return Json{{"ok", false}, {"error", why}}; };
  auto delay = to_whole(sync_ms);
  if (!delay) return fail("\"sync_ms\" não é um número inteiro");
  auto c = client();
  if (!c) return fail("não logado");
  auto record = c->persona(pid);
  if (!record) return fail("não consegui ler a persona: " + record.error());
  if (!record->is_object()) return fail("o registro da persona não é um objeto JSON");
  // The copy gets an id of its own from the backend.
  record->erase("id");
  record->erase("persona_id");
  (*record)["sync_ms"] = *delay;
  auto saved = c->criar_persona(*record);
  if (!saved) return fail("não consegui salvar a persona: " + saved.error());
  Json id = nullptr;
  if (saved->is_object()) {
    if (auto i = saved->find("id"); i != saved->end()) id = *i;
    else if (auto p = saved->find("persona"); p != saved->end() && p->is_object() && p->contains("id")) id = (*p)["id"];
  }
  if (id.is_null()) {
    const Json why = member_or(*saved, "error", "o servidor não deu o id da persona salva");
    return fail("não consegui salvar a persona: " + (why.is_string() ? why.get<std::string>() : why.dump()));
  }
  Json out{{"ok", true}, {"id", id}};
  // The new one is saved: an original left behind is a duplicate, not a loss.
  if (auto deleted = c->apagar_persona(pid); !deleted)
    out["aviso"] = "a persona foi salva com o novo atraso, mas a antiga não foi apagada: " + deleted.error();
  return out;
}

Json Account::fal_token() {
  auto c = client();
  if (!c) return Json{{"ok", false}, {"error", "não logado"}};
  auto token = c->fal_token();
  if (!token) return Json{{"ok", false}, {"error", token.error()}};
  return Json{{"ok", true}, {"token", *token}};
}

}  // namespace velmora
