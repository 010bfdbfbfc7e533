#pragma once
// The account the client works for: the key kept in the key file between
// runs, the backend client built for it, and the credits as the backend last
// reported them; and the operations of the account and its personas.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/client_api.h"
#include "common/json.h"

namespace velmora {

class Account {
 public:
  // Takes the key file's key on, if there is one.
  Account(std::string backend_url, std::filesystem::path key_file, BackendOptions options);

  // Logs in when `auth_mode` is the text "login", registers otherwise, and
  // takes the account on: key file, key, client and credits.
  Json auth(const Json& auth_mode, const Json& email, const Json& senha);
  // The account summary for the control panel; also refreshes the credits.
  Json me();
  // Forgets the key, on disk too: from here on the client is logged out.
  void forget();
  // The backend's persona list, or [] when there is none to be had.
  Json personas();
  Json criar_persona(const Json& dados);
  Json apagar_persona(const Json& pid);
  // The backend keeps a persona as it was saved: a persona with a new delay
  // is a copy of it with that "sync_ms", saved, and the original deleted.
  Json salvar_sync(const Json& pid, const Json& sync_ms);
  // The outside video service's token for the control panel in mode "api".
  Json fal_token();

  // The client of the account logged in now; null when logged out.
  std::shared_ptr<SaaSClient> client() const;
  std::optional<std::string> key() const;
  Json credits() const;
  void set_credits(Json c);
  const BackendOptions& options() const { return options_; }

 private:
  const std::string backend_url_;
  const std::filesystem::path key_file_;
  const BackendOptions options_;
  // Logins and logouts take the account on or off one at a time, so the key
  // file, the key and the client always hold the same account. Never held
  // across a backend call.
  std::mutex serial_;
  // Held only to read or write a field.
  mutable std::mutex m_;
  std::optional<std::string> key_;
  std::shared_ptr<SaaSClient> client_;
  Json credits_;
};

}  // namespace velmora
