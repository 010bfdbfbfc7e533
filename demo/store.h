#pragma once
// The demo backend's state in one SQLite database: accounts, personas and
// sessions, so that they survive restarts. Each call runs on a connection of
// its own from a pool (WAL, so readers never wait for one another or for the
// writer), and no lock of ours is held while a statement runs; SQL statements
// are prepared with bound parameters.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

struct sqlite3;

namespace velmora::demo {

struct Account {
  std::int64_t id = 0;
  std::string email;
  double creditos = 0;
};

struct SessionRow {
  std::string id;
  std::int64_t account_id = 0;
  std::string mode;
  double started_s = 0;     // wall-clock seconds
  double ready_s = 0;       // when provisioning ends
  double metered_s = 0;     // credits are charged up to here
  double heartbeat_s = 0;   // the last sign of the client
  bool ended = false;
};

class Store {
 public:
  // Creates the file, owner-only, when it is not there; never follows a link.
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Fails when the e-mail address is taken.
  Result<Account> add_account(const std::string& email, const std::string& salt, const std::string& hash,
                              const std::string& key_hash, double creditos);
  // The salt and hash of a login, with the account.
  struct Login {
    Account account;
    std::string salt, hash;
  };
  std::optional<Login> login_of(const std::string& email);
  std::optional<Account> account_by_key_hash(const std::string& key_hash);
  std::optional<Account> account(std::int64_t id);
  void set_key_hash(std::int64_t account_id, const std::string& key_hash);

  // The account's personas without their pictures and recordings, with
  // "tem_rosto" and "tem_voz" saying whether they have them.
  Json personas(std::int64_t account_id);
  std::optional<Json> persona(std::int64_t account_id, const std::string& pid);
  // Stores the record under a new identifier, which it returns; nothing when
  // the account has `max_count` personas already.
  std::optional<std::string> add_persona(std::int64_t account_id, const Json& record, std::int64_t max_count);
  bool delete_persona(std::int64_t account_id, const std::string& pid);

  // Adds the session unless its account has one that has not ended; false then.
  bool add_session(const SessionRow& row);
  std::optional<SessionRow> session(const std::string& sid);
  // Charges every open session up to `now_s` at `rate` credits a second once
  // it is ready, and ends the sessions whose account has no credits left or
  // whose heartbeats stopped more than `heartbeat_timeout_s` ago.
  void meter(double now_s, double rate, double heartbeat_timeout_s);
  void heartbeat(const std::string& sid, double now_s);
  void end_session(const std::string& sid);

 private:
  explicit Store(std::filesystem::path file);
  struct Statement;
  class Connection;
  // An idle connection of the pool, or a new one.
  Connection connect();
  void give_back(sqlite3* db);

  const std::filesystem::path file_;
  std::mutex m_;  // guards idle_ alone
  std::vector<sqlite3*> idle_;
};

}  // namespace velmora::demo
