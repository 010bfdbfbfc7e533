/*
 * Runs the SQL for accounts, personas and sessions on SQLite connections borrowed from a shared
 * list. open() comes first: it readies the file, the tables and the summaries, so later calls can
 * count on the schema. Those calls borrow a connection, step a Statement on it and hand it back
 * when their locals go. Limits are checked in the same statement as the write they govern, and
 * metering runs in one transaction. A failed prepare or step throws StoreError, which open() turns
 * into a failed Result and the other calls let through.
 */
#include "demo/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <stdexcept>

#include "demo/data_folder.h"

namespace velmora::demo {

namespace {
// Failures inside the store are thrown and caught at open(); a failure of a
// statement after that is a broken database, which ends the request.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs every statement in the string, as the schema in open() needs; it takes no parameters and
// drops any rows.
void exec_on(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is SQLite's own allocation: it is copied, then freed, before the throw leaves.
    std::string what = err ? err : "sqlite3_exec";
    sqlite3_free(err);
    throw StoreError(what);
  }
}
}  // namespace

// One prepared statement, finalised with its scope. Declared after its Connection, it is destroyed
// first, so a connection goes back to the pool with no statement open on it. The temporaries in
// connect().prepare(...).step() die in the same order.
struct Store::Statement {
  sqlite3* db;
  sqlite3_stmt* s = nullptr;
  // SQLite counts parameters from 1 but columns from 0. Each bind() fills the next question mark,
  // so calls must follow the order of the marks in the SQL.
  int next = 1;

  Statement(sqlite3* d, const char* sql) : db(d) {
    // A constructor that throws gets no destructor call, but SQLite leaves s null on failure, so
    // nothing leaks.
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) throw StoreError(sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(s); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may go before step().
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
    // Writes need a step too: an INSERT or UPDATE without RETURNING does its work here and reports
    // false, having no row.
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StoreError(sqlite3_errmsg(db));
  }
  std::string text(int col) const {
    // The text is fetched before its byte count, since the fetch may convert the value and change
    // its length. A NULL column reads as an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))) : std::string();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(s, col); }
  double real(int col) const { return sqlite3_column_double(s, col); }
};

// A connection borrowed from the pool for one call, given back at its end.
class Store::Connection {
 public:
  Connection(Store& store, sqlite3* db) : store_(store), db_(db) {}
  ~Connection() { store_.give_back(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }
  Statement prepare(const char* sql) const { return Statement(db_, sql); }
  void exec(const char* sql) const { exec_on(db_, sql); }

 private:
  Store& store_;
  sqlite3* db_;
};

namespace {

// A writer waits this long for another's transaction before its call fails.
constexpr int kBusyTimeoutMs = 5000;

// Opens a connection for the pool or throws; the caller owns the handle.
sqlite3* open_connection(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // Each connection serves one call at a time; the file is never created here.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr) !=
      SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message and has to be closed after
    // it is read.
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw StoreError("cannot open " + file.string() + ": " + why);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  try {
    // SQLite keeps this setting per connection, so each new one must turn it on for the REFERENCES
    // clauses to be enforced.
    exec_on(db, "PRAGMA foreign_keys = ON");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  return db;
}

// The list's view of a record: without its pictures and recordings, with
// whether it has them.
std::string summary_of(const Json& record) {
  // The identifier is left out because personas() adds it from the row. A record that is not an
  // object gives "{}" without the two flags.
  Json item = Json::object();
  if (record.is_object()) {
    for (auto& [k, v] : record.items())
      if (k != "id" && k != "face_data" && k != "voice_data") item[k] = v;
    item["tem_rosto"] = !member_blank(record, "face_data");
    item["tem_voz"] = !member_blank(record, "voice_data");
  }
  return item.dump();
}

}  // namespace

Store::Store(std::filesystem::path file) : file_(std::move(file)) {}

Store::~Store() {
  // Only idle connections are closed here, so no call may still be running when the store goes.
  for (sqlite3* db : idle_) sqlite3_close(db);
}

Store::Connection Store::connect() {
  {
    // The lock covers the list alone. With no idle connection it is released before a new one is
    // opened, so a slow open holds up nobody else.
    std::lock_guard g(m_);
    if (!idle_.empty()) {
      sqlite3* db = idle_.back();
      idle_.pop_back();
      return Connection(*this, db);
    }
  }
  return Connection(*this, open_connection(file_));
}

void Store::give_back(sqlite3* db) {
  // Nothing is closed on return: the pool grows to the largest number of calls that ran at once
  // and stays there.
  std::lock_guard g(m_);
  idle_.push_back(db);
}

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file) {
  using R = Result<std::unique_ptr<Store>>;
  // lstat looks at the name itself, so even a dangling link counts as present; open_connection()
  // then refuses it through SQLITE_OPEN_NOFOLLOW.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    // The database holds password hashes: made owner-only, and never through a name placed there.
    if (auto made = write_new_file(file, "", 0600); !made) return R::fail(made.error());
  }
  // Declared outside the try, so that a connection unwinding from it still has a store to return
  // to.
  std::unique_ptr<Store> store(new Store(file));
  try {
    auto c = store->connect();
    c.exec(R"(
      PRAGMA journal_mode = WAL;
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
        record TEXT NOT NULL,
        summary TEXT);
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
    // A database from before the list's summaries gets them once.
    if (!c.prepare("SELECT 1 FROM pragma_table_info('personas') WHERE name = 'summary'").step())
      c.exec("ALTER TABLE personas ADD COLUMN summary TEXT");
    // The rows are gathered first and updated afterwards, so the query does not walk a table that
    // is changing under it.
    std::vector<std::pair<std::int64_t, std::string>> missing;
    for (auto q = c.prepare("SELECT id, record FROM personas WHERE summary IS NULL"); q.step();) {
      auto record = parse_json(q.text(1));
      // A record that does not parse gets the summary "{}", which is no longer NULL, so the next
      // open() does not take it up again.
      missing.emplace_back(q.integer(0), summary_of(record ? *record : Json()));
    }
    for (const auto& [id, summary] : missing)
      c.prepare("UPDATE personas SET summary = ? WHERE id = ?").bind(summary).bind(id).step();
  } catch (const StoreError& e) {
    return R::fail("cannot set up " + file.string() + ": " + e.what());
  }
  return R::ok(std::move(store));
}

Result<Account> Store::add_account(const std::string& email, const std::string& salt, const std::string& hash,
                                   const std::string& key_hash, double creditos) {
  auto c = connect();
  // One statement, so that two registrations of one address cannot both pass.
  c.prepare("INSERT INTO accounts (email, salt, hash, key_hash, creditos) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT (email) DO NOTHING")
      .bind(email).bind(salt).bind(hash).bind(key_hash).bind(creditos).step();
  // The connection is this call's alone, so the change count and the last row id belong to the
  // insert above. Only a clash of e-mail addresses counts as zero changes; a repeated key_hash
  // breaks its own UNIQUE rule and throws.
  if (sqlite3_changes(c.db()) == 0) return Result<Account>::fail("e-mail taken");
  return Result<Account>::ok({sqlite3_last_insert_rowid(c.db()), email, creditos});
}

std::optional<Store::Login> Store::login_of(const std::string& email) {
  auto c = connect();
  auto q = c.prepare("SELECT id, email, creditos, salt, hash FROM accounts WHERE email = ?");
  // The address is compared byte for byte, so one that differs in case is another account.
  if (!q.bind(email).step()) return std::nullopt;
  return Login{{q.integer(0), q.text(1), q.real(2)}, q.text(3), q.text(4)};
}

std::optional<Account> Store::account_by_key_hash(const std::string& key_hash) {
  auto c = connect();
  auto q = c.prepare("SELECT id, email, creditos FROM accounts WHERE key_hash = ?");
  if (!q.bind(key_hash).step()) return std::nullopt;
  return Account{q.integer(0), q.text(1), q.real(2)};
}

std::optional<Account> Store::account(std::int64_t id) {
  auto c = connect();
  auto q = c.prepare("SELECT id, email, creditos FROM accounts WHERE id = ?");
  if (!q.bind(id).step()) return std::nullopt;
  return Account{q.integer(0), q.text(1), q.real(2)};
}

void Store::set_key_hash(std::int64_t account_id, const std::string& key_hash) {
  // The old hash is overwritten, so account_by_key_hash() no longer finds the account by it.
  connect().prepare("UPDATE accounts SET key_hash = ? WHERE id = ?").bind(key_hash).bind(account_id).step();
}

Json Store::personas(std::int64_t account_id) {
  // The rows are copied out in a scope of their own, so the connection is back in the pool before
  // any JSON is parsed.
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    auto c = connect();
    auto q = c.prepare("SELECT id, summary FROM personas WHERE account_id = ? ORDER BY id");
    q.bind(account_id);
    while (q.step()) rows.emplace_back(q.integer(0), q.text(1));
  }
  Json list = Json::array();
  for (auto& [id, summary] : rows) {
    auto parsed = parse_json(summary);
    // An unreadable summary still gives an item with its identifier, so the persona stays in the
    // list.
    Json item = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
    item["id"] = id;
    list.push_back(std::move(item));
  }
  return list;
}

std::optional<Json> Store::persona(std::int64_t account_id, const std::string& pid) {
  std::int64_t id = 0;
  std::string text;
  {
    auto c = connect();
    // Comparing as text spares parsing pid: "7" finds row 7, while "07" and "abc" find nothing.
    // The account is part of the condition, so another account's persona looks the same as a
    // missing one.
    auto q = c.prepare("SELECT id, record FROM personas WHERE account_id = ? AND CAST(id AS TEXT) = ?");
    if (!q.bind(account_id).bind(pid).step()) return std::nullopt;
    id = q.integer(0);
    text = q.text(1);
  }
  auto record = parse_json(text);
  // A stored "id" is dropped in favour of the row's number, the one the other calls accept.
  Json out = Json::object();
  if (record && record->is_object())
    for (auto& [k, v] : record->items())
      if (k != "id") out[k] = std::move(v);
  out["id"] = id;
  return out;
}

std::optional<std::string> Store::add_persona(std::int64_t account_id, const Json& record, std::int64_t max_count) {
  const std::string text = record.dump(), summary = summary_of(record);
  auto c = connect();
  // The count and the insert in one statement: saves at once cannot pass the limit together.
  c.prepare("INSERT INTO personas (account_id, record, summary) SELECT ?, ?, ? "
            "WHERE (SELECT COUNT(*) FROM personas WHERE account_id = ?) < ?")
      .bind(account_id).bind(text).bind(summary).bind(account_id).bind(max_count).step();
  // With max_count 3, the third save sees a count of 2 and passes; the fourth sees 3, inserts no
  // row and returns nothing.
  if (sqlite3_changes(c.db()) == 0) return std::nullopt;
  return std::to_string(sqlite3_last_insert_rowid(c.db()));
}

bool Store::delete_persona(std::int64_t account_id, const std::string& pid) {
  auto c = connect();
  c.prepare("DELETE FROM personas WHERE account_id = ? AND CAST(id AS TEXT) = ?").bind(account_id).bind(pid).step();
  return sqlite3_changes(c.db()) > 0;
}

bool Store::add_session(const SessionRow& r) {
  auto c = connect();
  // The check and the insert in one statement: starts at once cannot both pass.
  c.prepare("INSERT INTO sessions (id, account_id, mode, started_s, ready_s, metered_s, heartbeat_s, ended) "
            "SELECT ?, ?, ?, ?, ?, ?, ?, ? "
            "WHERE NOT EXISTS (SELECT 1 FROM sessions WHERE account_id = ? AND ended = 0)")
      .bind(r.id).bind(r.account_id).bind(r.mode).bind(r.started_s).bind(r.ready_s).bind(r.metered_s)
      .bind(r.heartbeat_s).bind(static_cast<std::int64_t>(r.ended)).bind(r.account_id)
      .step();
  return sqlite3_changes(c.db()) > 0;
}

std::optional<SessionRow> Store::session(const std::string& sid) {
  auto c = connect();
  auto q = c.prepare("SELECT id, account_id, mode, started_s, ready_s, metered_s, heartbeat_s, ended FROM sessions WHERE id = ?");
  if (!q.bind(sid).step()) return std::nullopt;
  // The columns are read by position, so the SELECT list and the fields of SessionRow must keep
  // the same order.
  return SessionRow{q.text(0), q.integer(1), q.text(2), q.real(3), q.real(4), q.real(5), q.real(6), q.integer(7) != 0};
}

void Store::meter(double now_s, double rate, double heartbeat_timeout_s) {
  auto c = connect();
  // IMMEDIATE takes the write lock at once, so no other writer can come between the three updates.
  // It stands outside the try because a BEGIN that fails leaves nothing to roll back.
  c.exec("BEGIN IMMEDIATE");
  try {
    // Charge the ready time since the last metering, never past the present.
    c.prepare(R"(
      UPDATE accounts SET creditos = MAX(0, creditos - ? * (
        SELECT COALESCE(SUM(MAX(0, ? - MAX(s.metered_s, s.ready_s))), 0)
        FROM sessions s WHERE s.account_id = accounts.id AND s.ended = 0 AND s.ready_s <= ?)))")
        .bind(rate).bind(now_s).bind(now_s).step();
    // This must follow the charge, which measures from the old metered_s. At rate 0.5, ready at
    // 104, metered to 100 and now 110, the charge is 6 seconds, or 3 credits, and the next pass
    // starts from 110. MAX keeps a clock set back from charging a stretch twice.
    c.prepare("UPDATE sessions SET metered_s = MAX(metered_s, ?) WHERE ended = 0 AND ready_s <= ?").bind(now_s).bind(now_s).step();
    // Runs last, to see the balances just charged. A session not yet ready can end only through
    // its heartbeat: with a timeout of 30 and a last beat at 100, it survives at 130 and ends just
    // after.
    c.prepare(R"(
      UPDATE sessions SET ended = 1 WHERE ended = 0 AND (
        (ready_s <= ? AND (SELECT creditos FROM accounts a WHERE a.id = sessions.account_id) <= 0)
        OR ? - heartbeat_s > ?))")
        .bind(now_s).bind(now_s).bind(heartbeat_timeout_s).step();
    c.exec("COMMIT");
  } catch (...) {
    // The result is ignored so that the first error is the one that goes on; the rollback keeps a
    // half-done transaction from going back to the pool with the connection.
    sqlite3_exec(c.db(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void Store::heartbeat(const std::string& sid, double now_s) {
  // MAX stops a beat that arrives late from moving the time back, and an ended session is not
  // touched.
  connect().prepare("UPDATE sessions SET heartbeat_s = MAX(heartbeat_s, ?) WHERE id = ? AND ended = 0").bind(now_s).bind(sid).step();
}

void Store::end_session(const std::string& sid) {
  // Ending a session twice, or one that does not exist, changes nothing and raises no error.
  connect().prepare("UPDATE sessions SET ended = 1 WHERE id = ?").bind(sid).step();
}

}  // namespace velmora::demo
