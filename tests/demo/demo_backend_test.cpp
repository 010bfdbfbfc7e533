// The demo backend in this process, reached through the program's own
// backend client, uploads and streams over real HTTPS and WSS with the
// demo's own authority, its state in real SQLite in a temporary folder.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <numbers>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/client_api.h"
#include "backend/https_exchange.h"
#include "backend/login_exchange.h"
#include "demo/backend.h"
#include "demo/config.h"
#include "demo/service.h"
#include "engine/media_services.h"
#include "engine/ws_stream.h"
#include "support/scratch_dir.h"

namespace velmora::demo {
namespace {

using namespace std::chrono_literals;

// A file that does not exist reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class DemoBackendTest : public ::testing::Test {
 protected:
  // Each call names the same data folder, so a second start in one test finds what the first one
  // left. Port 0 asks the system for a free port, which is why the helpers take the address from
  // the running service.
  Config config() const {
    Config c;
    c.data_dir = dir_ / "data";
    c.port = 0;
    c.provisioning_s = 0.2;
    c.credits_per_s = 1;
    c.heartbeat_timeout_s = 60;
    c.initial_credits = 100;
    return c;
  }

  // The backend's clock, moved by the test alone.
  Config on_test_clock(Config c) {
    // The clock is read through this fixture, so the fixture's clock must outlive the service that
    // was given it.
    c.clock_s = [this] { return clock_s_.load(); };
    return c;
  }
  // The load and the store are two steps, which is enough because only the test's own thread moves
  // the clock.
  void advance(double s) { clock_s_.store(clock_s_.load() + s); }

  // The helpers that reach the backend take its address and authority file from service_, so a
  // test has to call this before them.
  void start(Config c) {
    auto s = DemoService::start(c);
    ASSERT_TRUE(s) << s.error();
    service_ = std::move(*s);
  }
  void start() { start(config()); }

  // A cap that only keeps a broken exchange from hanging the test: slow
  // machines and sanitizers take seconds over a large persona.
  backend::Transport transport() const { return {service_->ca_file(), 60.0}; }

  BackendOptions options() const {
    BackendOptions o;
    o.transport = transport();
    // The seconds asked for are ignored. With 0.2 s of provisioning, some ten of these pauses at
    // most pass before a session is ready. A stop request gives false, which ends the wait.
    o.pacing.pause_s = [](double, std::stop_token stop) {
      std::this_thread::sleep_for(20ms);  // the readiness poll, shortened
      return !stop.stop_requested();
    };
    return o;
  }

  // With `login` false the exchange registers the address; with true it logs in.
  Result<backend::LoginAnswer> auth(bool login, const std::string& email, const std::string& senha) const {
    return backend::login_exchange(service_->base_url(), login, email, senha, transport());
  }

  // A keyed exchange whose status and body the test reads itself.
  backend::Answer keyed(std::string_view method, const std::string& path, const std::string& key,
                        std::optional<Json> body = std::nullopt) const {
    backend::Exchange ex{method, service_->base_url() + path, key, std::nullopt, 10, {}, {}};
    if (body) ex.json_body = backend::request_body(*body);
    auto answer = backend::send(ex, transport());
    EXPECT_TRUE(answer) << answer.error();
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. A failed
    // exchange is recorded and gives an empty answer, so the caller goes on.
    return answer ? *answer : backend::Answer{};
  }

  // A client with a fresh account's key.
  SaaSClient registered(const std::string& email = "ana@example.com", const std::string& senha = "segredo 1") const {
    // The registration's own answer carries the key, so no login is needed. A missing key becomes
    // an empty text, which the backend then refuses.
    auto a = auth(false, email, senha);
    EXPECT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, 200) << a->body.dump();
    return SaaSClient(service_->base_url(), a->body.value("api_key", ""), options());
  }

  // A session of `client` that is ready, with its readiness record.
  std::pair<Json, Json> ready_session(const SaaSClient& client, const std::string& mode = "gpu") const {
    // Uses up to 30 seconds of waiting, polling through the shortened pause if the client was made
    // with options().
    auto sid = client.iniciar_sessao("velmora", mode);
    EXPECT_TRUE(sid) << sid.error();
    auto ready = client.esperar_pronta(*sid, 30);
    EXPECT_TRUE(ready) << ready.error();
    return {*sid, *ready};
  }

  // A ready session of `client` whose face service holds a red reference,
  // with a stream open to it.
  struct RedFace {
    Json sid;
    // The base address from the readiness record; the upload address and the stream address are
    // both derived from it.
    std::string face;
    // Null when the stream could not be opened, so a test asserts it before use.
    std::shared_ptr<MediaStream> stream;
  };
  RedFace red_face(const SaaSClient& client) const;

  // The order of these three matters: members are destroyed from last to first, so the service
  // stops before the clock it may read and the folder it writes to are gone.
  test::ScratchDir dir_;
  // Starts at the present time and then stands still until advance() moves it.
  std::atomic<double> clock_s_{system_seconds()};
  std::unique_ptr<DemoService> service_;
};

// Gives an empty text for a body that is not JSON, is not an object or has no text under "detail",
// so callers can search the answer without checking first.
std::string detail_of(const backend::Answer& a) {
  auto body = parse_json(a.body);
  return body && body->is_object() && (*body)["detail"].is_string() ? (*body)["detail"].get<std::string>() : "";
}

TEST_F(DemoBackendTest, RegistrationAndLoginGiveAKeyThatEveryKeyedExchangeNeeds) {
  start();
  auto reg = auth(false, "ana@example.com", "segredo 1");
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ(reg->status, 200);
  EXPECT_EQ(reg->body["email"], "ana@example.com");
  EXPECT_EQ(reg->body["creditos"], 100.0);
  EXPECT_FALSE(member_blank(reg->body, "api_key"));

  // These run against the one account registered above, so the first case meets a taken address
  // and the second a known address with a wrong password. The last two are refused for what they
  // contain.
  const struct {
    bool login;
    std::string email, senha;
    long status;
  } refused[] = {
      {false, "ana@example.com", "outra", 409},  // the address is taken
      {true, "ana@example.com", "errada", 401},
      {true, "ninguem@example.com", "segredo 1", 401},
      {false, "sem-arroba", "x", 422},
      {false, "bia@example.com", "", 422},
  };
  for (const auto& r : refused) {
    auto a = auth(r.login, r.email, r.senha);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, r.status) << r.email << " " << r.senha;
    // A refusal has to carry a reason and must not hand out a key.
    EXPECT_TRUE(a->body.contains("detail")) << a->body.dump();
    EXPECT_TRUE(member_blank(a->body, "api_key"));
  }

  auto login = auth(true, "ana@example.com", "segredo 1");
  ASSERT_TRUE(login && login->status == 200);
  SaaSClient good(service_->base_url(), login->body["api_key"].get<std::string>(), options());
  auto me = good.saldo();
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["email"], "ana@example.com");
  EXPECT_TRUE(me->contains("rates"));
  EXPECT_EQ((*me)["decart_ok"], false);

  // The login replaced the registration's key.
  for (const std::string& key : {reg->body["api_key"].get<std::string>(), std::string("vk_forjada")}) {
    // One key was real until the login above replaced it, the other never existed. Both must be
    // refused in the same way by each exchange.
    SaaSClient bad(service_->base_url(), key, options());
    EXPECT_FALSE(bad.saldo());
    EXPECT_FALSE(bad.iniciar_sessao());
    EXPECT_FALSE(bad.personas());
    EXPECT_FALSE(bad.persona(1));
    EXPECT_FALSE(bad.fal_token());
    EXPECT_FALSE(bad.status_sessao("x"));
    // Unlike the calls above, the heartbeat returns a record and not a failed result; a refused
    // key reads there as an ended session.
    EXPECT_EQ(bad.heartbeat("x"), (Json{{"ok", false}, {"ended", true}}));
  }

  // Neither the password nor the key is kept as it is.
  std::string db = read_file(config().data_dir / "demo.sqlite3") + read_file(config().data_dir / "demo.sqlite3-wal");
  // The text searched joins the database and its write-ahead log, because SQLite keeps recent rows
  // in the log until a checkpoint and the service is still running.
  EXPECT_EQ(db.find("segredo 1"), std::string::npos);
  EXPECT_EQ(db.find(login->body["api_key"].get<std::string>()), std::string::npos);
}

// The time a wrong password takes is the password hash's: one for a known
// address and one for an unknown one, so the answer's time tells neither
// apart. Counted, not timed: a loaded machine would blur a timing.
TEST_F(DemoBackendTest, AWrongPasswordTakesAsLongForAnUnknownAddressAsForAKnownOne) {
  start();
  ASSERT_EQ(auth(false, "conta@example.com", "segredo 1")->status, 200);
  for (const char* email : {"conta@example.com", "ninguem@example.com"}) {
    SCOPED_TRACE(email);
    // Taken after the registration, which may compute a hash of its own, so that only the login is
    // counted.
    const long before = password_hashes_computed();
    auto a = auth(true, email, "errada");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 401);
    EXPECT_EQ(a->body.value("detail", ""), "e-mail ou senha incorretos") << "the same answer for both";
    // A count of 0 for the unknown address would mean a quicker answer, and so would tell that the
    // address has no account.
    EXPECT_EQ(password_hashes_computed() - before, 1);
  }
}

TEST_F(DemoBackendTest, FailedLoginsPerAddressAreLimitedForAMinute) {
  // The clock stands still during the attempts, so all failures of one address fall on the same
  // instant and the window's end can be reached exactly.
  start(on_test_clock(config()));
  registered();
  registered("bia@example.com", "outro segredo");
  // The second address has no account. It is limited in the same way, so the limit does not tell
  // which addresses are registered.
  for (const std::string email : {"ana@example.com", "ninguem@example.com"}) {
    // The first kMaxFailures attempts are still answered as wrong passwords; only the one after
    // them gets 429.
    for (std::size_t i = 0; i < LoginThrottle::kMaxFailures; ++i) EXPECT_EQ(auth(true, email, "errada")->status, 401) << email;
    // Refused before the password is looked at, the right one too.
    auto limited = auth(true, email, "segredo 1");
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429) << email;
    EXPECT_TRUE(limited->body["detail"].is_string()) << limited->body.dump();
    EXPECT_TRUE(member_blank(limited->body, "api_key"));
  }
  EXPECT_EQ(auth(true, "bia@example.com", "outro segredo")->status, 200) << "another address is not held back";

  // One second before the window ends the address is still held back, and two seconds later, one
  // past the end, it is free. The refused attempt in between must not count as a new failure, or
  // the window would start again.
  advance(LoginThrottle::kWindowS - 1);
  EXPECT_EQ(auth(true, "ana@example.com", "segredo 1")->status, 429);
  advance(2);
  EXPECT_EQ(auth(true, "ana@example.com", "segredo 1")->status, 200) << "a minute later";

  // A success starts the count afresh.
  for (int round = 0; round < 2; ++round) {
    // Runs one failure short of the limit. Without a fresh start after the success, the second
    // round's failures would add to the first round's within the same window.
    for (std::size_t i = 0; i + 1 < LoginThrottle::kMaxFailures; ++i) EXPECT_EQ(auth(true, "ana@example.com", "errada")->status, 401);
    EXPECT_EQ(auth(true, "ana@example.com", "segredo 1")->status, 200);
  }
}

TEST_F(DemoBackendTest, PersonasAreSavedListedFetchedAndDeletedPerAccount) {
  start();
  SaaSClient ana = registered();
  SaaSClient bia = registered("bia@example.com", "outro segredo");
  Json dados = {{"nome", "Capitã"}, {"face_data", "data:image/jpeg;base64,/9j/AA=="}, {"voice_data", ""}, {"sync_ms", 120}};
  auto saved = ana.criar_persona(dados);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(saved->contains("id")) << saved->dump();
  Json pid = (*saved)["id"];

  auto list = ana.personas();
  ASSERT_TRUE(list && list->is_array() && list->size() == 1) << (list ? list->dump() : list.error());
  EXPECT_EQ((*list)[0]["id"], pid);
  EXPECT_EQ((*list)[0]["nome"], "Capitã");
  // Pictures can be megabytes long, so the list leaves them out and a persona's own fetch, below,
  // brings them.
  EXPECT_FALSE((*list)[0].contains("face_data")) << "the list stays light";

  auto full = ana.persona(pid);
  ASSERT_TRUE(full) << full.error();
  for (const char* member : {"nome", "face_data", "voice_data", "sync_ms"}) EXPECT_EQ((*full)[member], dados[member]) << member;

  // From here the other account tries to list, fetch and delete the persona by its real id.
  EXPECT_EQ(bia.personas()->size(), 0u);
  EXPECT_FALSE(bia.persona(pid)) << "another account's persona";
  // Deleting another account's persona is answered like a success; the next line shows that
  // nothing was deleted.
  EXPECT_TRUE(bia.apagar_persona(pid));
  EXPECT_TRUE(ana.persona(pid)) << "deleted by another account";

  // An array is not a persona. The exchange itself succeeds, so the refusal is found in the
  // record's "error" member and not in the result's error.
  auto refused = ana.criar_persona(Json::array({1, 2}));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->contains("error")) << refused->dump();

  EXPECT_TRUE(ana.apagar_persona(pid));
  EXPECT_FALSE(ana.persona(pid));
  EXPECT_EQ(ana.personas()->size(), 0u);
}

TEST_F(DemoBackendTest, APersonaHasABoundedSizeAndAnAccountABoundedNumberOfThem) {
  start();
  SaaSClient ana = registered();
  // 8 << 20 is 8388608 bytes. The picture alone fills that, so the persona around it goes over;
  // 100 bytes less leaves room for the name and the member names.
  const std::size_t limit = 8u << 20;
  auto big = ana.criar_persona({{"nome", "Grande"}, {"face_data", std::string(limit, 'A')}});
  ASSERT_TRUE(big) << big.error();
  ASSERT_TRUE((*big)["error"].is_string()) << big->dump().substr(0, 200);
  EXPECT_NE((*big)["error"].get<std::string>().find("8 MB"), std::string::npos) << (*big)["error"];
  EXPECT_EQ(ana.personas()->size(), 0u) << "nothing is kept of a refused persona";
  auto fits = ana.criar_persona({{"nome", "Cabe"}, {"face_data", std::string(limit - 100, 'A')}});
  ASSERT_TRUE(fits && fits->contains("id")) << (fits ? fits->dump().substr(0, 200) : fits.error());

  // The persona that just fitted is the first, so this loop adds 19 and brings the account to
  // exactly 20.
  for (int i = 2; i <= 20; ++i) ASSERT_TRUE(ana.criar_persona({{"nome", "P" + std::to_string(i)}})->contains("id")) << i;
  auto over = ana.criar_persona({{"nome", "Demais"}});
  ASSERT_TRUE(over && (*over)["error"].is_string()) << (over ? over->dump() : over.error());
  EXPECT_NE((*over)["error"].get<std::string>().find("20 personas"), std::string::npos) << (*over)["error"];
  EXPECT_EQ(ana.personas()->size(), 20u);
  EXPECT_TRUE(registered("bia@example.com", "outro").criar_persona({{"nome", "Dela"}})->contains("id"))
      << "the limit is per account";
  // The limit counts the personas kept now, not those ever made, so one deletion makes room for
  // one more.
  ASSERT_TRUE(ana.apagar_persona((*fits)["id"]));
  EXPECT_TRUE(ana.criar_persona({{"nome", "Agora cabe"}})->contains("id"));
}

TEST_F(DemoBackendTest, ASessionIsReadyAfterProvisioningWithItsServicesAndStopsWithTheBalance) {
  Config c = on_test_clock(config());
  c.provisioning_s = 2;
  start(c);
  SaaSClient ana = registered();
  auto sid = ana.iniciar_sessao("velmora", "gpu");
  ASSERT_TRUE(sid) << sid.error();
  // The test clock has not moved since the start, so the session cannot be ready yet, however slow
  // the machine is.
  auto first = ana.status_sessao(*sid);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["status"], "provisionando");

  // The provisioning time passes during the wait's first pause, and only then.
  BackendOptions o = options();
  // Moving the clock inside the pause makes the outcome certain: the first poll finds the session
  // provisioning, the pause lets the 2 seconds pass, and the second poll finds it ready.
  o.pacing.pause_s = [&](double, std::stop_token) {
    advance(c.provisioning_s);
    return true;
  };
  // A second client of the same account, because the pause is part of the options that a client is
  // made with.
  SaaSClient waiting(service_->base_url(), ana.key(), o);
  std::vector<std::int64_t> waited;
  auto ready = waiting.esperar_pronta(*sid, 30, [&](std::int64_t s) { waited.push_back(s); });
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(waited.size(), 1u) << "one poll found it provisioning";
  // Searching backwards from position 0 makes this a test for the beginning of the address. The
  // slash after the port rules out a longer port number that merely starts with the same digits.
  for (const char* url : {"rosto_url", "voz_url"})
    EXPECT_EQ((*ready)[url].get<std::string>().rfind("https://127.0.0.1:" + std::to_string(service_->port()) + "/", 0), 0u)
        << ready->dump();

  auto beat = ana.heartbeat(*sid);
  EXPECT_EQ(beat["ok"], true) << beat.dump();
  EXPECT_TRUE(member_blank(beat, "ended"));
  auto token = ana.fal_token();
  EXPECT_TRUE(token && token->is_string());

  // Ten ready seconds at 1 credit each take the balance from 100 to 90. Charging the 2 seconds of
  // provisioning as well would give 88.
  advance(10);
  auto stopped = ana.encerrar_sessao(*sid);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["creditos_restantes"], 90.0) << "the ready time is charged, the provisioning is not";
  // The client can still send a heartbeat for a stopped session and is told that it has ended,
  // while a status request for it fails.
  EXPECT_FALSE(member_blank(ana.heartbeat(*sid), "ended"));
  EXPECT_FALSE(ana.status_sessao(*sid)) << "an ended session is gone";
}

TEST_F(DemoBackendTest, CreditsRunOutWhileReadyThenTheHeartbeatSaysEndedAndAStartIsRefused) {
  Config c = on_test_clock(config());
  c.initial_credits = 1;
  c.credits_per_s = 5;
  start(c);
  SaaSClient ana = registered();
  auto sid = ana.iniciar_sessao();
  ASSERT_TRUE(sid) << sid.error();
  // The session has been ready for 0.1 s, which at 5 credits per second costs 0.5 of the single
  // credit.
  advance(c.provisioning_s + 0.1);
  EXPECT_TRUE(member_blank(ana.heartbeat(*sid), "ended")) << "half of the credit is left";
  // Another 0.2 s would cost 1 credit with only 0.5 left. The session ends and the balance stops
  // at 0 instead of going below it.
  advance(0.2);
  EXPECT_FALSE(member_blank(ana.heartbeat(*sid), "ended"));
  EXPECT_EQ((*ana.saldo())["creditos"], 0.0);
  auto refused = ana.iniciar_sessao();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sem creditos — recarregue");
}

TEST_F(DemoBackendTest, AnAccountHasOneOpenSessionAtATimeEvenWhenItsStartsComeTogether) {
  start();
  SaaSClient ana = registered();
  SaaSClient bia = registered("bia@example.com", "outro segredo");
  const Json body{{"engine", "velmora"}, {"mode", "gpu"}};
  // Sized before the threads start, so each thread writes to an element of its own that does not
  // move, and no lock is needed.
  std::vector<backend::Answer> answers(8);
  {
    // The block's end destroys the threads, and a jthread joins when it is destroyed, so all eight
    // answers are complete before they are read.
    std::vector<std::jthread> starts;
    for (auto& a : answers) starts.emplace_back([&] { a = keyed("POST", "/session/start", ana.key(), body); });
  }
  // Stays null until a start succeeds, which lets the loop notice a second success whichever
  // thread came first.
  Json started;
  for (const auto& a : answers) {
    if (a.status == 200) {
      EXPECT_TRUE(started.is_null()) << "a second session was started";
      started = parse_json(a.body)->at("session_id");
      continue;
    }
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_NE(detail_of(a).find("sessão ativa"), std::string::npos) << a.body;
  }
  ASSERT_FALSE(started.is_null());
  EXPECT_TRUE(bia.iniciar_sessao()) << "another account is not held back";

  auto refused = ana.iniciar_sessao();
  ASSERT_FALSE(refused);
  // The client turns the refusal into an error text that still holds the status number.
  EXPECT_NE(refused.error().find("409"), std::string::npos) << refused.error();
  ASSERT_TRUE(ana.encerrar_sessao(started));
  EXPECT_TRUE(ana.iniciar_sessao()) << "a stopped session frees the account";
}

TEST_F(DemoBackendTest, ASessionWhoseHeartbeatsStopIsEnded) {
  Config c = on_test_clock(config());
  c.heartbeat_timeout_s = 5;
  start(c);
  SaaSClient ana = registered();
  auto sid = ana.iniciar_sessao();
  ASSERT_TRUE(sid) << sid.error();
  // With 0.2 s of provisioning this is 4.2 s after the start, under the time-out of 5.
  advance(c.provisioning_s + 4);
  ASSERT_TRUE(ana.status_sessao(*sid)) << "heard of within the time-out";
  // Now it is 6.2 s after the start and no heartbeat was ever sent. The status request 2 seconds
  // ago did not keep the session open: only 2 seconds would have passed since then.
  advance(2);
  EXPECT_FALSE(ana.status_sessao(*sid));
  EXPECT_FALSE(member_blank(ana.heartbeat(*sid), "ended"));
}

TEST_F(DemoBackendTest, AccountsPersonasAndTheAuthoritySurviveARestart) {
  start();
  SaaSClient first = registered();
  ASSERT_TRUE(first.criar_persona({{"nome", "Fica"}}));
  std::string ca_before = read_file(service_->ca_file());
  // Stops the first service before the next one opens the same data folder, so the second start
  // reads what was stored and not what was in memory.
  service_.reset();

  start();
  // A new authority would make every client that holds the old file refuse the connection.
  EXPECT_EQ(read_file(service_->ca_file()), ca_before);
  struct stat st {};
  ASSERT_EQ(::stat((config().data_dir / "ca-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the authority's key is its owner's alone";
  // A new client is needed because the system may have chosen another port; the account's key is
  // carried over from before the restart.
  SaaSClient again(service_->base_url(), first.key(), options());
  auto list = again.personas();
  ASSERT_TRUE(list) << list.error() << ": the key still holds";
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["nome"], "Fica");
  auto login = auth(true, "ana@example.com", "segredo 1");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
}

TEST_F(DemoBackendTest, ADataFolderThatAnotherUserCanChangeIsRefusedAndLeftAsItWas) {
  // No account with this number has to exist: root can give a folder to any number.
  const uid_t other = 4242;
  const struct {
    const char* name;
    mode_t mode;
    bool other_owner;
  } cases[] = {
      {"aberta", 0777, false},
      {"do-grupo", 0770, false},
      {"alheia", 0700, true},
  };
  for (const auto& c : cases) {
    const auto folder = dir_ / c.name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The umask can take rights away from what mkdir asks for, so the case's exact mode is set
    // afterwards.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.other_owner) {
      // Only root can give a folder away, so for other users this case is left out with a note.
      if (::geteuid() != 0) {
        std::cout << "not root: a folder of another user left out\n";
        continue;
      }
      ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
    }
    // The local variable hides the method of the same name, hence the explicit this.
    Config config = this->config();
    config.data_dir = folder;
    auto s = DemoService::start(config);
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().find("a pasta de dados " + folder.string()), std::string::npos) << s.error();
    // The refusal has to come before anything is written, and the mode below shows that the folder
    // was not quietly put right either.
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
  }
}

TEST_F(DemoBackendTest, ALinkPlantedWhereTheAuthoritysKeyGoesIsNotFollowed) {
  const auto data = config().data_dir;
  const auto key = data / "ca-key.pem";
  const auto target = dir_ / "alheio.pem";
  // The folder is made here with private rights, so it passes the folder check and the start can
  // fail only over the link inside it.
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  std::ofstream(target) << "de outra pessoa";
  ASSERT_EQ(::symlink(target.c_str(), key.c_str()), 0);
  if (::geteuid() == 0) {
    // As another user would have left them.
    ASSERT_EQ(::chown(target.c_str(), 4242, 4242), 0);
    // lchown changes the link itself, where chown, as used on the target above, would follow it.
    ASSERT_EQ(::lchown(key.c_str(), 4242, 4242), 0);
  }
  // The dangling case comes second because it removes the target. A link to nothing matters on its
  // own: opening it to create a file would make that file at the place it points to.
  for (bool dangling : {false, true}) {
    if (dangling) std::filesystem::remove(target);
    auto s = DemoService::start(config());
    ASSERT_FALSE(s) << (dangling ? "a link to nothing" : "a link to a file");
    EXPECT_NE(s.error().find(key.string() + " é um link simbólico"), std::string::npos) << s.error();
    // The link is left in place, neither replaced nor removed.
    EXPECT_TRUE(std::filesystem::is_symlink(key));
    if (dangling)
      EXPECT_FALSE(std::filesystem::exists(target)) << "nothing is made where the link points";
    else
      EXPECT_EQ(read_file(target), "de outra pessoa");
  }
  // With the link gone the same folder is accepted, so the link was the only reason for the
  // refusals.
  std::filesystem::remove(key);
  start();
  struct stat st {};
  // lstat does not follow links, so a link left at this place would show as one.
  ASSERT_EQ(::lstat(key.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(data))
    EXPECT_FALSE(entry.is_directory()) << entry.path() << ": nothing of the making is left over";
}

std::vector<std::uint8_t> jpeg_of(const cv::Mat& m) {
  std::vector<std::uint8_t> out;
  cv::imencode(".jpg", m, out, {cv::IMWRITE_JPEG_QUALITY, 90});
  return out;
}

// Distance between two colours, as the eye would roughly see it.
double distance(cv::Vec3b a, cv::Vec3b b) { return cv::norm(cv::Vec3d(a) - cv::Vec3d(b)); }

// OpenCV keeps colours as blue, green, red, so the last number is the red one.
const cv::Vec3b kRed(0, 0, 255), kGrey(128, 128, 128);

// The reference goes up before the stream opens, so the first frame sent can already be answered
// with it. Failures are recorded here, and a stream that did not open comes back as null for the
// test to assert.
DemoBackendTest::RedFace DemoBackendTest::red_face(const SaaSClient& client) const {
  auto [sid, ready] = ready_session(client);
  std::string face = ready["rosto_url"];
  auto up = upload_reference(face, {"f.jpg", "image/jpeg", jpeg_of(cv::Mat(300, 300, CV_8UC3, cv::Scalar(kRed)))},
                             {"User-Agent", "Mozilla/5.0"}, service_->ca_file());
  EXPECT_TRUE(up) << up.error();
  StreamOptions so;
  so.ca_file = service_->ca_file();
  auto stream = open_stream(stream_url(face), so);
  EXPECT_TRUE(stream) << stream.error();
  return {sid, face, stream ? *stream : nullptr};
}

TEST_F(DemoBackendTest, TheFaceServiceAnswersEachFrameWithTheReferenceIn) {
  start();
  SaaSClient ana = registered();
  auto [sid, face, stream] = red_face(ana);
  ASSERT_TRUE(stream);
  // A smaller frame comes back at the virtual camera's size too.
  for (cv::Size size : {cv::Size(640, 480), cv::Size(320, 240)}) {
    // The frame is one plain grey, so what is not grey in the answer was put there by the service.
    ASSERT_TRUE(stream->send(jpeg_of(cv::Mat(size, CV_8UC3, cv::Scalar(kGrey)))));
    auto answer = stream->receive();
    ASSERT_TRUE(answer) << answer.error();
    cv::Mat out = cv::imdecode(*answer, cv::IMREAD_COLOR);
    ASSERT_EQ(out.size(), cv::Size(640, 480));
    // No face in a plain frame: the reference shows in the corner.
    EXPECT_LT(distance(out.at<cv::Vec3b>(370, 530), kRed), 40) << out.at<cv::Vec3b>(370, 530);
    // The index is row, then column, so (370, 530) lies near the bottom right of a 640 by 480
    // picture, and this point lies far from that corner and must still be the frame's grey. The
    // tolerances leave room for JPEG loss.
    EXPECT_LT(distance(out.at<cv::Vec3b>(100, 100), kGrey), 20) << out.at<cv::Vec3b>(100, 100);
  }
  // Bytes that cannot be decoded still get an answer, an empty one, so that frames and answers
  // stay paired and the stream remains open.
  const std::vector<std::uint8_t> not_a_picture = {1, 2, 3};
  ASSERT_TRUE(stream->send(not_a_picture));
  auto empty = stream->receive();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(ana.encerrar_sessao(sid));
  (void)stream->send(jpeg_of(cv::Mat(480, 640, CV_8UC3, cv::Scalar(kGrey))));
  // The send before this may or may not succeed, depending on when the close arrives, so its
  // result is ignored and only the receive is checked.
  EXPECT_FALSE(stream->receive()) << "a stopped session's stream closes";
  // The client reports a refused upgrade only once its connect time-out has
  // passed, so a short one keeps this quick; the reason tells the two apart.
  StreamOptions so;
  so.ca_file = service_->ca_file();
  so.connect_timeout = 1s;
  auto refused = open_stream(stream_url(face), so);
  ASSERT_FALSE(refused) << "a stopped session's stream opens no more";
  // Without the time-out text the failure is the server's refusal and not merely a slow
  // connection.
  EXPECT_EQ(refused.error().find("tempo esgotado"), std::string::npos) << refused.error();
}

// A small JPEG picture whose header claims `width` by `height`: a few hundred
// bytes that a decoder would allocate gigabytes for.
std::vector<std::uint8_t> claiming_size(int width, int height) {
  auto jpg = jpeg_of(cv::Mat(8, 8, CV_8UC3, cv::Scalar(90, 90, 90)));
  for (std::size_t i = 0; i + 8 < jpg.size(); ++i)
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) {  // the frame header: height, then width
      // After the two marker bytes come two bytes of length and one of precision, so the height
      // starts at offset 5 and the width at 7, each with the high byte first. A height of 12079 is
      // written as 0x2F, 0x2F, and a width of 65082 as 0xFE, 0x3A. The loop's bound keeps offset 8
      // inside the data.
      jpg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpg[i + 6] = static_cast<std::uint8_t>(height & 0xFF);
      jpg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpg[i + 8] = static_cast<std::uint8_t>(width & 0xFF);
      return jpg;
    }
  ADD_FAILURE() << "no frame header";
  return jpg;
}

TEST_F(DemoBackendTest, APictureWhoseHeaderClaimsAHugeSizeIsRefusedBeforeItIsDecoded) {
  start();
  SaaSClient ana = registered();
  auto [sid, face, stream] = red_face(ana);
  ASSERT_TRUE(stream);

  // The first size would take about 2.4 GB once decoded at three bytes a pixel. The other two are
  // one pixel over 4096 on a single side, so width and height must each be checked.
  for (cv::Size claimed : {cv::Size(65082, 12079), cv::Size(4097, 16), cv::Size(16, 4097)}) {
    auto bomb = claiming_size(claimed.width, claimed.height);
    ASSERT_LT(bomb.size(), 1000u);
    // Only a view of the picture's bytes, so the picture has to live until the upload below has
    // been sent.
    std::string_view bytes(reinterpret_cast<const char*>(bomb.data()), bomb.size());
    backend::Exchange up{"POST", reference_url(face), std::nullopt, std::nullopt, 10,
                         backend::FilePart{"file", "f.jpg", "image/jpeg", bytes}, "Mozilla/5.0"};
    auto answer = backend::send(up, transport());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 413) << claimed;
    EXPECT_NE(detail_of(*answer).find("4096 pixels"), std::string::npos) << answer->body;

    // The same picture now goes in as a frame. A stream has no status to answer with, so the
    // refusal is an empty message.
    ASSERT_TRUE(stream->send(bomb));
    auto refused = stream->receive();
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_TRUE(refused->empty()) << claimed << ": a frame too large gets an empty answer";
  }
  // The stream goes on, with the reference from before the refused ones.
  ASSERT_TRUE(stream->send(jpeg_of(cv::Mat(480, 640, CV_8UC3, cv::Scalar(kGrey)))));
  auto answer = stream->receive();
  ASSERT_TRUE(answer) << answer.error();
  cv::Mat out = cv::imdecode(*answer, cv::IMREAD_COLOR);
  ASSERT_EQ(out.size(), cv::Size(640, 480));
  // Red in the corner shows that none of the three refused uploads took the place of the
  // reference.
  EXPECT_LT(distance(out.at<cv::Vec3b>(370, 530), kRed), 40) << out.at<cv::Vec3b>(370, 530);
}

// The main frequency of 16-bit samples, from their upward zero crossings.
double frequency_hz(const std::vector<std::uint8_t>& pcm) {
  // Two bytes make one sample, so a block of 16000 bytes holds 8000 samples.
  std::size_t n = pcm.size() / 2, crossings = 0;
  // The low byte comes first. The cast to a signed 16-bit number brings back the sign that the
  // crossing test needs.
  auto sample = [&](std::size_t i) { return static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)); };
  for (std::size_t i = 1; i < n; ++i)
    if (sample(i - 1) < 0 && sample(i) >= 0) ++crossings;
  // Crossings per sample times 16000 samples per second: 110 crossings in 8000 samples give 220
  // Hz.
  return static_cast<double>(crossings) * 16000.0 / static_cast<double>(n);
}

TEST_F(DemoBackendTest, TheVoiceServiceShiftsThePitchBlockByBlock) {
  Config c = config();
  // Five semitones are a factor of 2^(5/12), about 1.335, so the 220 Hz tone should come back near
  // 293.7 Hz.
  c.pitch_semitones = 5;
  start(c);
  SaaSClient ana = registered();
  auto [sid, ready] = ready_session(ana, "voz");
  std::string voice = ready["voz_url"];
  // The upload is accepted with these four bytes alone; the pitch checked below comes from the
  // configured shift.
  const std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F'};
  ASSERT_TRUE(upload_reference(voice, {"v.wav", "audio/wav", wav}, {"User-Agent", "Mozilla/5.0"}, service_->ca_file()));
  StreamOptions so;
  so.ca_file = service_->ca_file();
  auto stream = open_stream(stream_url(voice), so);
  ASSERT_TRUE(stream) << stream.error();

  const double tone_hz = 220;
  std::vector<std::uint8_t> out;
  for (int block = 0; block < 6; ++block) {
    // 8000 samples of two bytes each: half a second at 16000 samples per second.
    std::vector<std::uint8_t> pcm(16000);
    for (int i = 0; i < 8000; ++i) {
      // The time runs on across the blocks, so the tone has no jump where two blocks meet.
      double t = (block * 8000 + i) / 16000.0;
      // A peak of 12000 stays well inside the 16-bit range. The unsigned copy keeps the sign's
      // bits as they are while the two bytes are taken apart, low byte first.
      auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * tone_hz * t))));
      pcm[2 * i] = static_cast<std::uint8_t>(s & 0xff);
      pcm[2 * i + 1] = static_cast<std::uint8_t>(s >> 8);
    }
    ASSERT_TRUE((*stream)->send(pcm));
    auto answer = (*stream)->receive();  // one answer per block
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->size() % 2, 0u);
    // Only the last answer is kept, since earlier ones may be short while the shifter fills.
    out = *answer;
  }
  // At least 4000 samples, a quarter of a second, are needed for a usable measure: over that
  // length one crossing more or less changes the result by 4 Hz.
  ASSERT_GE(out.size(), 8000u) << "the shifter has filled by now";
  // An unshifted tone would be some 74 Hz away, far outside the tolerance of 15.
  EXPECT_NEAR(frequency_hz(out), tone_hz * std::pow(2.0, 5.0 / 12), 15);
}

TEST(DemoConfig, ReadsItsFlagsAndRefusesBadOnes) {
  // Port 0 is accepted here, since it asks the system for a free port.
  auto ok = parse_config({"--data", "/tmp/x", "--port", "0", "--provisioning-s", "0.5", "--credits-per-s", "2",
                          "--heartbeat-timeout-s", "3", "--initial-credits", "7"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->port, 0);
  EXPECT_EQ(ok->provisioning_s, 0.5);
  EXPECT_EQ(ok->credits_per_s, 2);
  EXPECT_EQ(ok->heartbeat_timeout_s, 3);
  EXPECT_EQ(ok->initial_credits, 7);
  // The first two lists show that the data folder must be given. The others each add one bad thing
  // to a good folder: a port over 65535, a port with a fraction, a negative price, a word for a
  // number, a flag without its value, and an unknown flag.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--port", "1"},
      {"--data", "/tmp/x", "--port", "70000"},
      {"--data", "/tmp/x", "--port", "1.5"},
      {"--data", "/tmp/x", "--credits-per-s", "-1"},
      {"--data", "/tmp/x", "--provisioning-s", "soon"},
      {"--data", "/tmp/x", "--heartbeat-timeout-s"},
      {"--data", "/tmp/x", "--colour", "red"},
  };
  for (const auto& args : bad) EXPECT_FALSE(parse_config(args)) << ::testing::PrintToString(args);
}

}  // namespace
}  // namespace velmora::demo
