#include "demo/store.h"

#include <sqlite3.h>

#include <stdexcept>

namespace velmora::demo {

namespace {
// Failures inside the store are thrown and caught at open(); a failure of a
// statement after that is a broken database, which ends the request.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace

struct Store::Statement {
  sqlite3* db;
  sqlite3_stmt* s = nullptr;
  int next = 1;

  Statement(sqlite3* d, const char* sql) : db(d) {
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) throw StoreError(sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(s); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(const std::string& v) {
    sqlite3_bind_text(s, next++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(std::int64_t v) {
    sqlite3_bind_int64(s, next++, v);
    return *this;
  }
  Statement& bind(double v) {
    sqlite3_bind_double(s, next++, v);
    return *this;
  }
  // True while there is a row.
  bool step() {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StoreError(sqlite3_errmsg(db));
  }
  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))) : std::string();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(s, col); }
  double real(int col) const { return sqlite3_column_double(s, col); }
};

Store::Store(sqlite3* db) : db_(db) {}
Store::~Store() { sqlite3_close(db_); }

Store::Statement Store::prepare(const char* sql) { return Statement(db_, sql); }

void Store::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string what = err ? err : "sqlite3_exec";
    sqlite3_free(err);
    throw StoreError(what);
  }
}

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file) {
  using R = Result<std::unique_ptr<Store>>;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return R::fail("cannot open " + file.string() + ": " + why);
  }
  std::unique_ptr<Store> store(new Store(db));
  try {
    store->exec(R"(
      PRAGMA journal_mode = WAL;
      PRAGMA foreign_keys = ON;
      CREATE TABLE IF NOT EXISTS accounts (
        id INTEGER PRIMARY KEY,
        email TEXT NOT NULL UNIQUE,
        salt BLOB NOT NULL,
        hash BLOB NOT NULL,
        key_hash TEXT NOT NULL UNIQUE,
        creditos REAL NOT NULL);
      CREATE TABLE IF NOT EXISTS personas (
        id INTEGER PRIMARY KEY,
        account_id INTEGER NOT NULL REFERENCES accounts(id),
        record TEXT NOT NULL);
      CREATE TABLE IF NOT EXISTS sessions (
        id TEXT PRIMARY KEY,
        account_id INTEGER NOT NULL REFERENCES accounts(id),
        mode TEXT NOT NULL,
        started_s REAL NOT NULL,
        ready_s REAL NOT NULL,
        metered_s REAL NOT NULL,
        heartbeat_s REAL NOT NULL,
        ended INTEGER NOT NULL DEFAULT 0);
    )");
  } catch (const StoreError& e) {
    return R::fail("cannot set up " + file.string() + ": " + e.what());
  }
  return R::ok(std::move(store));
}

Result<Account> Store::add_account(const std::string& email, const std::string& salt, const std::string& hash,
                                   const std::string& key_hash, double creditos) {
  std::lock_guard g(m_);
  {
    auto taken = prepare("SELECT 1 FROM accounts WHERE email = ?");
    if (taken.bind(email).step()) return Result<Account>::fail("e-mail taken");
  }
  auto ins = prepare("INSERT INTO accounts (email, salt, hash, key_hash, creditos) VALUES (?, ?, ?, ?, ?)");
  ins.bind(email).bind(salt).bind(hash).bind(key_hash).bind(creditos).step();
  return Result<Account>::ok({sqlite3_last_insert_rowid(db_), email, creditos});
}

std::optional<Store::Login> Store::login_of(const std::string& email) {
  std::lock_guard g(m_);
  auto q = prepare("SELECT id, email, creditos, salt, hash FROM accounts WHERE email = ?");
  if (!q.bind(email).step()) return std::nullopt;
  return Login{{q.integer(0), q.text(1), q.real(2)}, q.text(3), q.text(4)};
}

std::optional<Account> Store::account_by_key_hash(const std::string& key_hash) {
  std::lock_guard g(m_);
  auto q = prepare("SELECT id, email, creditos FROM accounts WHERE key_hash = ?");
  if (!q.bind(key_hash).step()) return std::nullopt;
  return Account{q.integer(0), q.text(1), q.real(2)};
}

std::optional<Account> Store::account(std::int64_t id) {
  std::lock_guard g(m_);
  auto q = prepare("SELECT id, email, creditos FROM accounts WHERE id = ?");
  if (!q.bind(id).step()) return std::nullopt;
  return Account{q.integer(0), q.text(1), q.real(2)};
}

void Store::set_key_hash(std::int64_t account_id, const std::string& key_hash) {
  std::lock_guard g(m_);
  prepare("UPDATE accounts SET key_hash = ? WHERE id = ?").bind(key_hash).bind(account_id).step();
}

Json Store::personas(std::int64_t account_id) {
  std::lock_guard g(m_);
  auto q = prepare("SELECT id, record FROM personas WHERE account_id = ? ORDER BY id");
  q.bind(account_id);
  Json list = Json::array();
  while (q.step()) {
    auto record = parse_json(q.text(1));
    Json item = Json::object();
    item["id"] = q.integer(0);
    if (record && record->is_object())
      for (auto& [k, v] : record->items())
        // The list stays light: the pictures and recordings come with the record.
        if (k != "id" && k != "face_data" && k != "voice_data") item[k] = v;
    if (record && record->is_object()) {
      item["tem_rosto"] = !member_blank(*record, "face_data");
      item["tem_voz"] = !member_blank(*record, "voice_data");
    }
    list.push_back(std::move(item));
  }
  return list;
}

std::optional<Json> Store::persona(std::int64_t account_id, const std::string& pid) {
  std::lock_guard g(m_);
  auto q = prepare("SELECT id, record FROM personas WHERE account_id = ? AND CAST(id AS TEXT) = ?");
  if (!q.bind(account_id).bind(pid).step()) return std::nullopt;
  auto record = parse_json(q.text(1));
  Json out = Json::object();
  out["id"] = q.integer(0);
  if (record && record->is_object())
    for (auto& [k, v] : record->items())
      if (k != "id") out[k] = v;
  return out;
}

std::string Store::add_persona(std::int64_t account_id, const Json& record) {
  std::lock_guard g(m_);
  prepare("INSERT INTO personas (account_id, record) VALUES (?, ?)").bind(account_id).bind(record.dump()).step();
  return std::to_string(sqlite3_last_insert_rowid(db_));
}

bool Store::delete_persona(std::int64_t account_id, const std::string& pid) {
  std::lock_guard g(m_);
  prepare("DELETE FROM personas WHERE account_id = ? AND CAST(id AS TEXT) = ?").bind(account_id).bind(pid).step();
  return sqlite3_changes(db_) > 0;
}

void Store::add_session(const SessionRow& r) {
  std::lock_guard g(m_);
  prepare("INSERT INTO sessions (id, account_id, mode, started_s, ready_s, metered_s, heartbeat_s, ended) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(r.id).bind(r.account_id).bind(r.mode).bind(r.started_s).bind(r.ready_s).bind(r.metered_s)
      .bind(r.heartbeat_s).bind(static_cast<std::int64_t>(r.ended))
      .step();
}

std::optional<SessionRow> Store::session(const std::string& sid) {
  std::lock_guard g(m_);
  auto q = prepare("SELECT id, account_id, mode, started_s, ready_s, metered_s, heartbeat_s, ended FROM sessions WHERE id = ?");
  if (!q.bind(sid).step()) return std::nullopt;
  return SessionRow{q.text(0), q.integer(1), q.text(2), q.real(3), q.real(4), q.real(5), q.real(6), q.integer(7) != 0};
}

void Store::meter(double now_s, double rate, double heartbeat_timeout_s) {
  std::lock_guard g(m_);
  exec("BEGIN IMMEDIATE");
  try {
    // Charge the ready time since the last metering, never past the present.
    prepare(R"(
      UPDATE accounts SET creditos = MAX(0, creditos - ? * (
        SELECT COALESCE(SUM(MAX(0, ? - MAX(s.metered_s, s.ready_s))), 0)
        FROM sessions s WHERE s.account_id = accounts.id AND s.ended = 0 AND s.ready_s <= ?)))")
        .bind(rate).bind(now_s).bind(now_s).step();
    prepare("UPDATE sessions SET metered_s = ? WHERE ended = 0 AND ready_s <= ?").bind(now_s).bind(now_s).step();
    prepare(R"(
      UPDATE sessions SET ended = 1 WHERE ended = 0 AND (
        (ready_s <= ? AND (SELECT creditos FROM accounts a WHERE a.id = sessions.account_id) <= 0)
        OR ? - heartbeat_s > ?))")
        .bind(now_s).bind(now_s).bind(heartbeat_timeout_s).step();
    exec("COMMIT");
  } catch (...) {
    exec("ROLLBACK");
    throw;
  }
}

void Store::heartbeat(const std::string& sid, double now_s) {
  std::lock_guard g(m_);
  prepare("UPDATE sessions SET heartbeat_s = MAX(heartbeat_s, ?) WHERE id = ? AND ended = 0").bind(now_s).bind(sid).step();
}

void Store::end_session(const std::string& sid) {
  std::lock_guard g(m_);
  prepare("UPDATE sessions SET ended = 1 WHERE id = ?").bind(sid).step();
}

}  // namespace velmora::demo
