// The engine's account against the test backend: start-up from the key file,
// registration and login, the summary, logout and personas.

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/client_api.h"
#include "engine/engine.h"
#include "support/scratch_dir.h"
#include "support/test_backend.h"

namespace velmora {
namespace {

using test::Reply;
using test::TestBackend;
using ::testing::StartsWith;

// Reads the file byte for byte, so line ends compare as they stand. A file that cannot be opened
// gives an empty string, the same as an empty file, which is why the tests check absence with
// `exists` instead.
std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The stream closes on return, so an engine made afterwards finds
// all the bytes on disk.
void put(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Each test gets its own directory, backend and key file path. `keyfile` is built from `dir`, so
// `dir` has to stay declared above it.
class Account : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  TestBackend tb;
  const std::filesystem::path keyfile = dir / ".velmora_key";

  // Each call starts another engine on the same key file and backend. A test therefore puts the
  // key file in place before calling this, and calls it a second time to play a restart.
  std::unique_ptr<Engine> engine() {
    Constants c;
    c.BACKEND = tb.base_url();
    c.KEYFILE = keyfile;
    c.CA_FILE = test::TestCa::shared().ca_file();
    return std::make_unique<Engine>(c);
  }

  // The key that the engine's client holds; none when logged out.
  static std::optional<std::string> client_key(Engine& e) {
    // Asks the client rather than the account for the key, so that a test can compare the two and
    // notice when only one of them changed.
    auto api = e.account().client();
    if (!api) return std::nullopt;
    return api->key();
  }

  // Both paths get the same answer, so a test need not care which one its mode leads to. Calling
  // it again in the same test replaces the earlier answer.
  void login_answers(const Json& answer, unsigned status = 200) {
    tb.on("POST", "/auth/login", Reply::json(answer, status));
    tb.on("POST", "/auth/register", Reply::json(answer, status));
  }
};

// ---- Start-up ---------------------------------------------------------------

TEST_F(Account, StartsLoggedInOnlyWithAKeyInTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> key;
  };
  // White space around the key does not count: "K-1\n" gives "K-1", and a file with nothing but
  // blanks and a line end is as good as no file.
  const std::vector<Case> cases{
      {"key with line end", "K-1\n", "K-1"},
      {"key", "K-2", "K-2"},
      {"empty", "", std::nullopt},
      {"blank", "  \r\n", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases share one path, so the file of the case before has to go first; otherwise "no
    // file" would still find the blank one.
    std::filesystem::remove(keyfile);
    if (c.file) put(keyfile, *c.file);
    auto e = engine();
    EXPECT_EQ(client_key(*e), c.key) << c.name;
    EXPECT_EQ(e->account().key(), c.key) << c.name;
    // A key alone tells nothing about credits: they stay null until an answer from the backend
    // brings them.
    EXPECT_EQ(e->status()["credits"], nullptr) << c.name;
  }
}

// A line end left on the key would end up inside the Authorization header, so this looks at what
// the backend really received, here for a Windows line end.
TEST_F(Account, AStoredKeyGoesInTheHeaderWithoutItsLineEnd) {
  put(keyfile, "K-1\r\n");
  tb.on("GET", "/me", Reply::json(Json{{"email", "a@b.c"}, {"creditos", 4}}));
  auto e = engine();
  EXPECT_EQ(e->me()["ok"], true);
  ASSERT_EQ(tb.requests().size(), 1u);
  EXPECT_EQ(tb.requests()[0].header("authorization"), "Bearer K-1");
}

// ---- auth -------------------------------------------------------------------

TEST_F(Account, OnlyTheTextLoginLogsIn) {
  struct Case {
    const char* name;
    Json mode;
    const char* path;
  };
  // Only the exact text "login" chooses the login path. Other capitals, null, a number and even an
  // array holding "login" all register.
  const std::vector<Case> cases{
      {"login", "login", "/auth/login"},       {"register", "register", "/auth/register"},
      {"Login", "Login", "/auth/register"},    {"LOGIN", "LOGIN", "/auth/register"},
      {"other", "entrar", "/auth/register"},   {"null", nullptr, "/auth/register"},
      {"number", 1, "/auth/register"},         {"login in array", Json::array({"login"}), "/auth/register"},
  };
  login_answers(Json{{"api_key", "K"}});
  // One engine serves all cases and holds the key "K" after the first. The missing Authorization
  // header in the later cases thus shows that a held key is not sent along with a login or
  // registration.
  auto e = engine();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    e->auth(cases[i].mode, "a@b.c", "pw");
    auto reqs = tb.requests();
    // Has to be an ASSERT, since the lines below index the request that this case should have
    // added.
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_EQ(reqs[i].path, cases[i].path) << cases[i].name;
    EXPECT_EQ(reqs[i].json(), (Json{{"email", "a@b.c"}, {"senha", "pw"}})) << cases[i].name;
    EXPECT_EQ(reqs[i].header("authorization"), std::nullopt) << cases[i].name;
  }
}

TEST_F(Account, ALoginTakesTheAccountOn) {
  // The email in the answer differs from the one typed below, so the result shows which of the two
  // is reported: the backend's.
  login_answers(Json{{"api_key", "K-new"}, {"email", "conta@b.c"}, {"creditos", 12.5}});
  tb.on("GET", "/me", Reply::json(Json{{"email", "conta@b.c"}, {"creditos", 12.5}}));
  auto e = engine();

  EXPECT_EQ(e->auth("login", "typed@b.c", "pw"), (Json{{"ok", true}, {"email", "conta@b.c"}, {"credits", 12.5}}));
  EXPECT_EQ(contents(keyfile), "K-new");
#ifndef _WIN32
  // The mask keeps just the permission bits; 0600 means that the owner alone can read and write
  // the key.
  struct stat st {};
  ASSERT_EQ(::stat(keyfile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(client_key(*e), "K-new");
  EXPECT_EQ(e->status()["credits"], 12.5);

  e->me();
  EXPECT_EQ(tb.requests().back().header("authorization"), "Bearer K-new");
  // The next start finds the same account.
  EXPECT_EQ(client_key(*engine()), "K-new");
}

// Logging in needs no logout first: the new key takes the place of the old one in the client and
// on disk.
TEST_F(Account, ASecondLoginSwitchesTheAccount) {
  put(keyfile, "K-old");
  login_answers(Json{{"api_key", "K-other"}});
  auto e = engine();
  EXPECT_EQ(e->auth("login", "b@b.c", "pw")["ok"], true);
  EXPECT_EQ(client_key(*e), "K-other");
  EXPECT_EQ(contents(keyfile), "K-other");
}

// A missing member and a null one are treated differently. Without an email the typed one is
// reported, and without credits the answer says 0; a null in either is passed on as null.
TEST_F(Account, ALoginAnswerWithoutCreditsOrEmail) {
  login_answers(Json{{"api_key", "K"}});
  auto e = engine();
  EXPECT_EQ(e->auth("login", "typed@b.c", "pw"), (Json{{"ok", true}, {"email", "typed@b.c"}, {"credits", 0}}));
  EXPECT_EQ(e->status()["credits"], nullptr);

  login_answers(Json{{"api_key", "K"}, {"email", nullptr}, {"creditos", nullptr}});
  EXPECT_EQ(e->auth("login", "typed@b.c", "pw"), (Json{{"ok", true}, {"email", nullptr}, {"credits", nullptr}}));
}

TEST_F(Account, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    Reply reply;
    Json error;
  };
  const Json detail = Json::array({{{"msg", "email inválido"}}});
  // With an error status the detail becomes the error whatever its type, even null, and without a
  // detail a fixed text is used; the 500 case shows that a key in such an answer is ignored. With
  // status 200 but a missing, null or blank key, the message is the error, or a fixed text when
  // the message is missing or blank.
  const std::vector<Case> cases{
      {"detail text", Reply::json(Json{{"detail", "Credenciais inválidas"}}, 401), "Credenciais inválidas"},
      {"detail array", Reply::json(Json{{"detail", detail}}, 422), detail},
      {"detail null", Reply::json(Json{{"detail", nullptr}}, 400), nullptr},
      {"no detail", Reply::json(Json{{"api_key", "K"}}, 500), "não deu certo"},
      {"blank key, message", Reply::json(Json{{"api_key", ""}, {"message", "Verifique seu e-mail."}}),
       "Verifique seu e-mail."},
      {"no key, message", Reply::json(Json{{"message", "Aguarde aprovação"}}), "Aguarde aprovação"},
      {"no key, no message", Reply::json(Json{{"email", "a@b.c"}}), "Confirme seu e-mail para entrar."},
      {"null key, blank message", Reply::json(Json{{"api_key", nullptr}, {"message", ""}}),
       "Confirme seu e-mail para entrar."},
  };
  // An earlier account is in place so that the checks in the loop can tell "left alone" from
  // "never set".
  put(keyfile, "K-old");
  auto e = engine();
  for (const auto& c : cases) {
    tb.on("POST", "/auth/register", c.reply);
    EXPECT_EQ(e->auth(nullptr, "a@b.c", "pw"), (Json{{"ok", false}, {"error", c.error}})) << c.name;
    EXPECT_EQ(contents(keyfile), "K-old") << c.name;
    EXPECT_EQ(client_key(*e), "K-old") << c.name;
  }
}

TEST_F(Account, FailuresAreConnectionErrors) {
  // Unlike the refusals above, these answers cannot be understood as a login at all, and the
  // caller gets text with a fixed prefix. A key that is not text, or that has a line end and so
  // cannot stand in a header, belongs here even with status 200.
  const std::vector<std::pair<const char*, Reply>> cases{
      {"dropped", Reply::dropped()},
      {"not JSON", Reply::text("<html>ok</html>")},
      {"error page", Reply::text("<html>502</html>", 502)},
      {"empty", Reply::empty(200)},
      {"not an object", Reply::json(Json::array({"api_key"}))},
      {"key not text", Reply::json(Json{{"api_key", 12345}})},
      {"key with line end", Reply::json(Json{{"api_key", "K\r\nX-Injected: 1"}})},
  };
  auto e = engine();
  for (const auto& [name, reply] : cases) {
    tb.on("POST", "/auth/login", reply);
    Json r = e->auth("login", "a@b.c", "pw");
    EXPECT_EQ(r["ok"], false) << name;
    EXPECT_THAT(r["error"].get<std::string>(), StartsWith("erro de conexão: ")) << name;
    // No key file existed at the start, so one found here could only come from a failed login.
    EXPECT_FALSE(std::filesystem::exists(keyfile)) << name;
    EXPECT_EQ(client_key(*e), std::nullopt) << name;
  }
}

// A file size limit of nothing makes the write fail; Windows has no such limit.
#ifndef _WIN32
TEST_F(Account, AKeyFileThatCannotBeWrittenKeepsTheEarlierAccount) {
  put(keyfile, "K-old");
  login_answers(Json{{"api_key", "K-new"}, {"creditos", 9}});
  tb.on("GET", "/personas", Reply::json(Json::array()));
  auto e = engine();

  // The limit holds for the whole process, so the old one is kept and put back right after the
  // single call under test. The checks come later, when files can be written again.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write returns an error that the engine can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit none = old;
  // Lowers the soft limit only. The hard limit stays as it was, so the process may raise the soft
  // one again without special rights.
  none.rlim_cur = 0;
  ::setrlimit(RLIMIT_FSIZE, &none);
  Json r = e->auth("login", "a@b.c", "pw");
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Goes back only after the limit is lifted, so that no write in between can bring the default
  // action down on the test.
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(r["ok"], false);
  EXPECT_THAT(r["error"].get<std::string>(), StartsWith("erro de conexão: "));
  EXPECT_EQ(contents(keyfile), "K-old");
  EXPECT_EQ(e->account().key(), "K-old");
  EXPECT_EQ(client_key(*e), "K-old");
  // The answer did carry 9 credits. Null here shows that nothing of the new account is taken on
  // when its key cannot be stored.
  EXPECT_EQ(e->status()["credits"], nullptr);
  e->personas();
  EXPECT_EQ(tb.requests().back().header("authorization"), "Bearer K-old");
}
#endif

// ---- me ---------------------------------------------------------------------

TEST_F(Account, MeLoggedOutAsksNothing) {
  // The whole object is compared: logged out there is no "error" member, which sets this apart
  // from a failure with a key held.
  EXPECT_EQ(engine()->me(), (Json{{"ok", false}}));
  EXPECT_TRUE(tb.requests().empty());
}

TEST_F(Account, MePassesTheSummaryOn) {
  put(keyfile, "K");
  auto e = engine();
  tb.on("GET", "/me", Reply::json(Json{{"email", "a@b.c"}, {"creditos", 30}}));
  // Members the backend leaves out get defaults: an empty object for the rates and false for
  // `decart_ok`.
  EXPECT_EQ(e->me(), (Json{{"ok", true}, {"email", "a@b.c"}, {"credits", 30}, {"rates", Json::object()},
                           {"decart_ok", false}}));
  EXPECT_EQ(e->status()["credits"], 30);

  Json rates{{"gpu", 1.5}, {"voz", 0.5}};
  // Null credits are a valid answer and replace the 30 stored before, whereas an answer with no
  // `creditos` at all counts as a failure, as the next test shows.
  tb.on("GET", "/me",
        Reply::json(Json{{"decart_ok", true}, {"creditos", nullptr}, {"rates", rates}, {"email", "a@b.c"}}));
  EXPECT_EQ(e->me(),
            (Json{{"ok", true}, {"email", "a@b.c"}, {"credits", nullptr}, {"rates", rates}, {"decart_ok", true}}));
  EXPECT_EQ(e->status()["credits"], nullptr);
}

TEST_F(Account, MeFailuresWithAKeyHeldSayWhy) {
  put(keyfile, "K");
  auto e = engine();
  // Sets a known value first, so that a failure that cleared or changed the credits would show.
  e->account().set_credits(5);
  const std::vector<std::pair<const char*, Reply>> cases{
      {"refused key", Reply::json(Json{{"detail", "chave inválida"}}, 401)},
      {"not JSON", Reply::text("<html>")},
      {"not an object", Reply::json(Json::array({1}))},
      {"no creditos", Reply::json(Json{{"email", "a@b.c"}})},
      {"dropped", Reply::dropped()},
  };
  for (const auto& [name, reply] : cases) {
    tb.on("GET", "/me", reply);
    auto me = e->me();
    EXPECT_EQ(me["ok"], false) << name;
    ASSERT_TRUE(me.contains("error") && me["error"].is_string() && !me["error"].get<std::string>().empty()) << name;
    // Exactly "ok" and "error": no half-read summary is passed along with a failure.
    EXPECT_EQ(me.size(), 2u) << name;
    EXPECT_EQ(e->status()["credits"], 5) << name;
  }
  // A refused key does not log the engine out.
  EXPECT_EQ(client_key(*e), "K");
  EXPECT_EQ(contents(keyfile), "K");
}

// Without an email the summary is refused, yet the credits in the same answer are still stored.
// The caller's failure and the status therefore do not contradict each other.
TEST_F(Account, MeStoresTheCreditsEvenWithoutAnEmail) {
  put(keyfile, "K");
  auto e = engine();
  tb.on("GET", "/me", Reply::json(Json{{"creditos", 8}}));
  EXPECT_EQ(e->me()["ok"], false);
  EXPECT_EQ(e->status()["credits"], 8);
}

// ---- logout -----------------------------------------------------------------

TEST_F(Account, LogoutForgetsTheKeyOnDiskToo) {
  put(keyfile, "K");
  auto e = engine();
  EXPECT_EQ(e->logout(), (Json{{"ok", true}}));
  EXPECT_FALSE(std::filesystem::exists(keyfile));
  EXPECT_EQ(client_key(*e), std::nullopt);
  EXPECT_EQ(e->account().key(), std::nullopt);
  EXPECT_EQ(e->me(), (Json{{"ok", false}}));
  // Covers the logout as well as the `me` after it: forgetting the key is done locally, without
  // telling the backend.
  EXPECT_TRUE(tb.requests().empty());
  // Once more, without a key file.
  EXPECT_EQ(e->logout(), (Json{{"ok", true}}));
}

// ---- personas ---------------------------------------------------------------

TEST_F(Account, PersonaOperationsLoggedOut) {
  // Each operation has its own shape when logged out: an empty list, an object with only "error",
  // and an object with only "ok". Callers have to look for the right member.
  auto e = engine();
  EXPECT_EQ(e->personas(), Json::array());
  EXPECT_EQ(e->criar_persona(Json{{"nome", "Ana"}}), (Json{{"error", "não logado"}}));
  EXPECT_EQ(e->apagar_persona("p1"), (Json{{"ok", false}}));
  EXPECT_TRUE(tb.requests().empty());
}

TEST_F(Account, PersonaOperationsLoggedIn) {
  put(keyfile, "K");
  auto e = engine();
  // The second persona has a number for an id and no name, which shows that the list is passed on
  // without being checked or tidied.
  Json list = Json::array({{{"id", "p1"}, {"nome", "Ana"}}, {{"id", 2}}});
  tb.on("GET", "/personas", Reply::json(list));
  tb.on("POST", "/personas", Reply::json(Json{{"id", "p3"}}));
  // A persona the backend no longer knows counts as deleted, so this 404 is expected to come out
  // as success below.
  tb.on("DELETE", "/personas/p1", Reply::json(Json{{"detail", "Not Found"}}, 404));

  EXPECT_EQ(e->personas(), list);
  Json dados{{"nome", "Bia"}, {"face_data", "data:image/jpeg;base64,AAAA"}, {"sync_ms", 80}};
  EXPECT_EQ(e->criar_persona(dados), (Json{{"id", "p3"}}));
  EXPECT_EQ(tb.requests().back().json(), dados);
  EXPECT_EQ(e->apagar_persona("p1"), (Json{{"ok", true}}));
}

TEST_F(Account, PersonaFailures) {
  put(keyfile, "K");
  auto e = engine();
  tb.on("GET", "/personas", Reply::json(Json{{"detail", "x"}}, 500));
  tb.on("POST", "/personas", Reply::text("<html>"));
  tb.on("DELETE", "/personas/p1", Reply::dropped());

  // A failed listing looks the same as having no personas; no error reaches the caller.
  EXPECT_EQ(e->personas(), Json::array());
  Json saved = e->criar_persona(Json::object());
  ASSERT_TRUE(saved.contains("error"));
  EXPECT_FALSE(saved.contains("ok"));
  EXPECT_TRUE(saved["error"].is_string());
  Json deleted = e->apagar_persona("p1");
  EXPECT_EQ(deleted["ok"], false);
  EXPECT_TRUE(deleted["error"].is_string());

  // When the backend does explain itself, its detail is passed on unchanged as the error, here an
  // array rather than text.
  tb.on("POST", "/personas", Reply::json(Json{{"detail", Json::array({"nome"})}}, 422));
  EXPECT_EQ(e->criar_persona(Json::object()), (Json{{"error", Json::array({"nome"})}}));
}

TEST_F(Account, DeletingWithoutAnIdAsksNothing) {
  put(keyfile, "K");
  auto e = engine();
  // Null, empty text and a value of another type are turned down before a request is made, even
  // though a key is held.
  for (const Json& id : {Json(nullptr), Json(""), Json(true)}) {
    Json r = e->apagar_persona(id);
    EXPECT_EQ(r["ok"], false) << id;
    EXPECT_TRUE(r["error"].is_string()) << id;
  }
  EXPECT_TRUE(tb.requests().empty());
}

// ---- Logins and logouts at once ---------------------------------------------

TEST_F(Account, ConcurrentLoginsAndLogoutsLeaveOneAccountEverywhere) {
  // Every login answer is held back and then let go at once, so that the
  // take-overs of many logins, and logouts, meet.
  tb.on("POST", "/auth/login", [](const test::ArrivedRequest& r) {
    // Every login gets a key of its own, such as "K-0.3" for thread 3 of round 0, so mixed-up
    // accounts can be told apart. The long delay only holds the answer until the test releases it.
    return Reply::json(Json{{"api_key", "K-" + r.json()["email"].get<std::string>()}}).after(std::chrono::minutes(5));
  });
  auto e = engine();
  constexpr int kLogins = 12, kLogouts = 3, kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kLogins; ++t)
        threads.emplace_back([&e, t, round] { e->auth("login", std::to_string(round) + "." + std::to_string(t), "pw"); });
      // The backend counts requests over all rounds, so the marks are 12, 24 and 36; logouts send
      // none. Waiting here makes sure that every login is in flight before the logouts start and
      // the answers are let go.
      ASSERT_TRUE(tb.wait_for_requests(static_cast<std::size_t>((round + 1) * kLogins)));
      for (int t = 0; t < kLogouts; ++t) threads.emplace_back([&e] { e->logout(); });
      tb.release_delayed();
    }
    // The threads were joined at the end of the block, so things are settled. Any login or a
    // logout may have come last; what is checked is that account, client and disk agree on the
    // outcome.
    auto held = e->account().key();
    EXPECT_EQ(client_key(*e), held) << "round " << round;
    if (held) {
      EXPECT_EQ(contents(keyfile), *held) << "round " << round;
    } else {
      EXPECT_FALSE(std::filesystem::exists(keyfile)) << "round " << round;
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, held ? 1u : 0u) << "no temporary file is left behind";
  }
}

}  // namespace
}  // namespace velmora
