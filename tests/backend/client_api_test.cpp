// The backend client against a real HTTPS server: what each exchange sends,
// and what each kind of answer becomes.

#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/client_api.h"
#include "backend/login_exchange.h"
#include "common/tls.h"
#include "support/environment.h"
#include "support/scratch_dir.h"
#include "support/test_backend.h"

namespace velmora {
namespace {

using test::ArrivedRequest;
using test::Reply;
using test::TestBackend;
using test::TestCa;
using ::testing::HasSubstr;

// Runs SaaSClient and login_exchange over HTTPS against a TestBackend and checks both ends: the
// value the caller gets and the requests the server recorded. Answers are scripted by method and
// path before the call under test. Tables of cases cover the request format, the encoding of
// identifiers and the plain failures; single tests cover the calls that turn failures into
// something else, such as heartbeat. The proxy and system authority tests change the process
// environment, which the whole test program shares, so they do it through ScopedEnv, which puts it
// back.
const std::string kKey = "k-123";

// An answer every exchange of the table accepts as a success.
const Json kUniversalAnswer{{"session_id", "s1"}, {"status", "pronto"}, {"token", "t"}, {"ok", true}};

// ---- What each exchange sends -------------------------------------------

struct ExchangeCase {
  // Becomes part of the generated test name, so it may hold only letters, digits and underscores,
  // and must be unique in its table.
  const char* name;
  const char* method;
  // Without the "/api" prefix, which comes from the base URL; the test adds it before comparing
  // with the target that arrived.
  const char* path;
  // False for login and registration, which run before the user has a key and so must send no
  // Authorization header.
  bool keyed;
  std::optional<Json> body;  // none: no body at all
  // Takes the base URL rather than a client, so that the trailing slashes under test go through
  // the client's own constructor or through login_exchange.
  std::function<bool(const std::string& base)> call;
};

// GoogleTest finds this overload through the argument's namespace and prints the case by name;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

SaaSClient client_for(const std::string& base) { return SaaSClient(base, kKey, test::trusting()); }

std::vector<ExchangeCase> exchange_cases() {
  // Generic because the exchanges return Results of different value types. The cases capture it by
  // value, since they are called long after this function has returned. Heartbeat cannot use it:
  // it returns plain Json even when the exchange fails, so its case compares with the whole
  // scripted answer, which the fallback {"ok": true} would not equal.
  auto ok = [](auto r) { return r.has_value(); };
  return {
      {"login", "POST", "/auth/login", false, Json{{"email", "a@b.c"}, {"senha", "pw"}},
       [ok](const std::string& b) {
         // The flag chooses the path: true goes to /auth/login, false to /auth/register, with the
         // same body for both.
         return ok(backend::login_exchange(b, true, "a@b.c", "pw", test::trusting().transport));
       }},
      {"registration", "POST", "/auth/register", false, Json{{"email", "a@b.c"}, {"senha", "pw"}},
       [ok](const std::string& b) {
         return ok(backend::login_exchange(b, false, "a@b.c", "pw", test::trusting().transport));
       }},
      {"saldo", "GET", "/me", true, std::nullopt, [ok](const std::string& b) { return ok(client_for(b).saldo()); }},
      {"iniciar_sessao", "POST", "/session/start", true, Json{{"engine", "velmora"}, {"mode", "gpu"}},
       [ok](const std::string& b) { return ok(client_for(b).iniciar_sessao()); }},
      {"iniciar_sessao_voz", "POST", "/session/start", true, Json{{"engine", "velmora"}, {"mode", "voz"}},
       [ok](const std::string& b) { return ok(client_for(b).iniciar_sessao("velmora", "voz")); }},
      {"status_sessao", "GET", "/session/s1", true, std::nullopt,
       [ok](const std::string& b) { return ok(client_for(b).status_sessao("s1")); }},
      {"esperar_pronta", "GET", "/session/77", true, std::nullopt,
       [ok](const std::string& b) { return ok(client_for(b).esperar_pronta(77)); }},
      {"heartbeat", "POST", "/session/s1/heartbeat", true, std::nullopt,
       [](const std::string& b) { return client_for(b).heartbeat("s1") == kUniversalAnswer; }},
      {"encerrar_sessao", "POST", "/session/s1/stop", true, std::nullopt,
       [ok](const std::string& b) { return ok(client_for(b).encerrar_sessao("s1")); }},
      {"fal_token", "POST", "/session/fal_token", true, std::nullopt,
       [ok](const std::string& b) { return ok(client_for(b).fal_token()); }},
      {"personas", "GET", "/personas", true, std::nullopt,
       [ok](const std::string& b) { return ok(client_for(b).personas()); }},
      {"persona", "GET", "/personas/42", true, std::nullopt,
       [ok](const std::string& b) { return ok(client_for(b).persona(42)); }},
      {"criar_persona", "POST", "/personas", true, Json{{"nome", "Ana"}, {"sync_ms", 120}, {"x", {1, 2}}},
       [ok](const std::string& b) {
         return ok(client_for(b).criar_persona(Json{{"nome", "Ana"}, {"sync_ms", 120}, {"x", {1, 2}}}));
       }},
      {"apagar_persona", "DELETE", "/personas/p9", true, std::nullopt,
       [ok](const std::string& b) { return ok(client_for(b).apagar_persona("p9")); }},
  };
}

class ExchangeTable : public ::testing::TestWithParam<std::tuple<ExchangeCase, std::string>> {};

// Runs the 14 exchanges with three endings of the base URL, 42 tests in all. With "///" appended,
// saldo must still arrive as "/api/me" and not as "/api////me".
TEST_P(ExchangeTable, SendsItsMethodPathKeyAndBody) {
  const auto& [c, trailing] = GetParam();
  TestBackend tb;
  tb.on(c.method, c.path, Reply::json(kUniversalAnswer));

  ASSERT_TRUE(c.call(tb.base_url() + trailing));

  auto reqs = tb.requests();
  // One request exactly, so nothing is retried. It also shows that esperar_pronta stops polling at
  // the first answer, whose status is already "pronto".
  ASSERT_EQ(reqs.size(), 1u);
  const ArrivedRequest& r = reqs[0];
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.target, std::string("/api") + c.path);
  if (c.keyed) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kKey);
  } else {
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
  }
  if (c.body) {
    // Compared as parsed JSON, so the order of the members and the spacing in the body do not
    // matter.
    EXPECT_EQ(r.json(), *c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  } else {
    // A POST without a body, such as heartbeat, must not announce one: neither a content type nor
    // a chunked encoding may appear. Content-Length stays allowed below.
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Type"), std::nullopt);
    EXPECT_EQ(r.header("Transfer-Encoding"), std::nullopt);
  }
  // No header of the client's own beyond these.
  static const std::set<std::string> allowed{"host", "accept", "authorization", "content-type", "content-length"};
  // The set is in lower case and the comparison is exact, so this relies on r.headers holding
  // lower-case names. A header that an HTTP library adds by itself, such as User-Agent, fails
  // here.
  for (const auto& [name, value] : r.headers) EXPECT_TRUE(allowed.count(name)) << name << ": " << value;
}

INSTANTIATE_TEST_SUITE_P(Exchanges, ExchangeTable,
                         ::testing::Combine(::testing::ValuesIn(exchange_cases()),
                                            ::testing::Values(std::string(), std::string("/"), std::string("///"))),
                         [](const auto& param_info) {
                           // The number of slashes stands in for the slashes themselves, which a
                           // test name may not contain: saldo with "///" becomes "saldo_slashes3".
                           std::string slashes = std::to_string(std::get<1>(param_info.param).size());
                           return std::string(std::get<0>(param_info.param).name) + "_slashes" + slashes;
                         });

TEST(SaaSClient, KeepsItsBaseWithoutTrailingSlashes) {
  EXPECT_EQ(SaaSClient("https://h/api///", "k").base(), "https://h/api");
  EXPECT_EQ(SaaSClient("https://h/api", "k").key(), "k");
}

// ---- Identifiers in paths -----------------------------------------------

struct IdCase {
  const char* name;
  // Json rather than a string because the client takes identifiers as they come from the backend:
  // strings and whole numbers are used, other kinds are refused.
  Json id;
  std::optional<std::string> segment;  // none: refused without an exchange
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class Identifiers : public ::testing::TestWithParam<IdCase> {};

// Sends one identifier through four calls that put it in a path. "a/b" must arrive as
// "/api/personas/a%2Fb", still one segment. "." and ".." are refused outright: dots are not
// percent-encoded, and as segments they would change which path is meant. A float counts as a
// whole number when it has no fraction, so 5.0 gives "5" and 1.5 is refused.
TEST_P(Identifiers, GoIntoThePathAsOneEncodedSegmentOrNotAtAll) {
  const auto& c = GetParam();
  TestBackend tb;
  auto client = client_for(tb.base_url());

  // The order of these four calls fixes the indexes into reqs below. No answer is scripted, so
  // when the identifier is accepted only the targets are checked, not the results.
  auto deleted = client.apagar_persona(c.id);
  auto fetched = client.persona(c.id);
  auto polled = client.status_sessao(c.id);
  auto beat = client.heartbeat(c.id);

  auto reqs = tb.requests();
  if (!c.segment) {
    EXPECT_FALSE(deleted);
    EXPECT_FALSE(fetched);
    EXPECT_FALSE(polled);
    // Heartbeat has no way to report a failure, so a refused identifier gives the same value as a
    // lost connection. The outer parentheses keep the preprocessor from splitting the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(beat, (Json{{"ok", true}}));
    EXPECT_TRUE(reqs.empty());
    return;
  }
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/api/personas/" + *c.segment);
  EXPECT_EQ(reqs[1].target, "/api/personas/" + *c.segment);
  EXPECT_EQ(reqs[2].target, "/api/session/" + *c.segment);
  EXPECT_EQ(reqs[3].target, "/api/session/" + *c.segment + "/heartbeat");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Identifiers,
    ::testing::Values(IdCase{"parent", "../me", "..%2Fme"}, IdCase{"query", "1?x=2", "1%3Fx%3D2"},
                      IdCase{"slash", "a/b", "a%2Fb"}, IdCase{"fragment", "#x", "%23x"},
                      IdCase{"space_and_accents", "ação 1", "a%C3%A7%C3%A3o%201"},
                      IdCase{"plain", "abc-1_2.3~", "abc-1_2.3~"}, IdCase{"whole_number", 42, "42"},
                      IdCase{"negative", -7, "-7"}, IdCase{"whole_float", 5.0, "5"},
                      IdCase{"null", nullptr, std::nullopt}, IdCase{"true", true, std::nullopt},
                      IdCase{"fraction", 1.5, std::nullopt}, IdCase{"empty", "", std::nullopt},
                      IdCase{"dot", ".", std::nullopt}, IdCase{"dot_dot", "..", std::nullopt},
                      IdCase{"array", Json::array({1}), std::nullopt}, IdCase{"object", Json::object(), std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- What each kind of answer becomes ------------------------------------

enum class Fault { dropped, unreachable, error_status, not_json, empty_body };

// The names also go into test names, so the rule for ExchangeCase names holds here too. The switch
// has no default, which lets the compiler warn when a new Fault is not handled.
const char* fault_name(Fault f) {
  switch (f) {
    case Fault::dropped: return "dropped";
    case Fault::unreachable: return "unreachable";
    case Fault::error_status: return "error_status";
    case Fault::not_json: return "not_json";
    case Fault::empty_body: return "empty_body";
  }
  return "?";
}

void PrintTo(Fault f, std::ostream* os) { *os << fault_name(f); }

// Scripts `fault` for method and path; the base URL to call.
std::string script_fault(TestBackend& tb, Fault f, const std::string& method, const std::string& path) {
  // Four faults are scripted on tb and use its own address. For unreachable, tb stays unscripted
  // and the caller gets a different base URL, so callers must use the returned one and not
  // tb.base_url().
  switch (f) {
    case Fault::dropped: tb.on(method, path, Reply::dropped()); break;
    case Fault::unreachable: return test::unreachable_base_url();
    // The body is one that would count as a success, so the failure can only come from the status
    // 500 and not from a missing member.
    case Fault::error_status: tb.on(method, path, Reply::json(kUniversalAnswer, 500)); break;
    case Fault::not_json: tb.on(method, path, Reply::text("<html>oops</html>")); break;
    case Fault::empty_body: tb.on(method, path, Reply::empty(200)); break;
  }
  return tb.base_url();
}

struct Operation {
  const char* name;
  const char* method;
  const char* path;
  std::function<Result<Json>(const SaaSClient&)> call;
};

// Holds the operations that turn each fault into a failed Result. Heartbeat, criar_persona and
// apagar_persona are left out because they turn some faults into values; they have tests of their
// own below.
std::vector<Operation> plain_operations() {
  return {
      {"saldo", "GET", "/me", [](const SaaSClient& c) { return c.saldo(); }},
      {"status_sessao", "GET", "/session/s1", [](const SaaSClient& c) { return c.status_sessao("s1"); }},
      {"encerrar_sessao", "POST", "/session/s1/stop", [](const SaaSClient& c) { return c.encerrar_sessao("s1"); }},
      {"personas", "GET", "/personas", [](const SaaSClient& c) { return c.personas(); }},
      {"persona", "GET", "/personas/p1", [](const SaaSClient& c) { return c.persona("p1"); }},
      {"fal_token", "POST", "/session/fal_token", [](const SaaSClient& c) { return c.fal_token(); }},
      {"iniciar_sessao", "POST", "/session/start", [](const SaaSClient& c) { return c.iniciar_sessao(); }},
      {"esperar_pronta", "GET", "/session/s1", [](const SaaSClient& c) { return c.esperar_pronta("s1"); }},
  };
}

void PrintTo(const Operation& o, std::ostream* os) { *os << o.name; }

class PlainFailures : public ::testing::TestWithParam<std::tuple<Operation, Fault>> {};

// Combines 8 operations with 5 faults, 40 tests. Each must fail with a text that is not empty, and
// an error status must also show its number to the user.
TEST_P(PlainFailures, AreFailuresWithADescription) {
  const auto& [op, fault] = GetParam();
  TestBackend tb;
  std::string base = script_fault(tb, fault, op.method, op.path);
  auto r = op.call(SaaSClient(base, kKey, test::trusting()));
  // GoogleTest evaluates the streamed message only when the assertion fails, which here means that
  // r holds a value, so r-> is valid at that point. The r.error() messages elsewhere rely on the
  // same rule the other way round.
  ASSERT_FALSE(r) << r->dump();
  EXPECT_FALSE(r.error().empty());
  if (fault == Fault::error_status) {
    EXPECT_THAT(r.error(), HasSubstr("500"));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PlainFailures,
                         ::testing::Combine(::testing::ValuesIn(plain_operations()),
                                            ::testing::Values(Fault::dropped, Fault::unreachable, Fault::error_status,
                                                              Fault::not_json, Fault::empty_body)),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param).name) + "_" +
                                  fault_name(std::get<1>(param_info.param));
                         });

TEST(SaaSClient, TransportFailuresStartWithTheirCause) {
  TestBackend tb;
  // A second authority that did not sign the server's certificate. A client that trusts only this
  // one reaches the server but refuses it in the handshake.
  test::TestCa stranger("Another CA");
  struct Case {
    const char* what;
    std::string base;
    BackendOptions options;
    const char* cause;
  };
  const Case cases[] = {
      {"nobody listens", test::unreachable_base_url(), test::trusting(), "servidor inacessível: "},
      {"an authority not trusted", tb.base_url(), test::trusting(stranger), "certificado não aceito: "},
  };
  for (const auto& c : cases) {
    auto r = SaaSClient(c.base, kKey, c.options).saldo();
    ASSERT_FALSE(r) << c.what;
    // rfind with position 0 can match only at the very start, so this tests for a prefix: a cause
    // found later in the text gives npos, not 0.
    EXPECT_EQ(r.error().rfind(c.cause, 0), 0u) << c.what << ": " << r.error();
  }
}

TEST(SaaSClient, PlainCallsReturnTheWholeAnswer) {
  TestBackend tb;
  // The null and the nested object are there to show that the client passes members through
  // unchanged instead of dropping or flattening them.
  Json summary{{"email", "a@b.c"}, {"creditos", nullptr}, {"rates", {{"gpu", 3}}}};
  tb.on("GET", "/me", Reply::json(summary));
  tb.on("GET", "/personas", Reply::json(Json::array({{{"id", 1}}, {{"id", 2}}})));
  auto c = client_for(tb.base_url());
  EXPECT_EQ(*c.saldo(), summary);
  EXPECT_EQ(*c.personas(), Json::array({{{"id", 1}}, {{"id", 2}}}));
}

// Both answers are valid JSON with a success status, so only the check for the member can fail.
// The second is an array containing the string "token", which must not pass for an object with
// that member.
TEST(SaaSClient, RequiredMembersAbsentAreFailures) {
  TestBackend tb;
  tb.on("POST", "/session/start", Reply::json(Json{{"sessao", 1}}));
  tb.on("POST", "/session/fal_token", Reply::json(Json::array({"token"})));
  auto c = client_for(tb.base_url());
  auto started = c.iniciar_sessao();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(), HasSubstr("session_id"));
  auto token = c.fal_token();
  ASSERT_FALSE(token);
  EXPECT_THAT(token.error(), HasSubstr("token"));
}

TEST(SaaSClient, SessionStartAndTokenReturnTheirMember) {
  TestBackend tb;
  tb.on("POST", "/session/start", Reply::json(Json{{"session_id", 981}, {"x", 1}}));
  tb.on("POST", "/session/fal_token", Reply::json(Json{{"token", "abc.def"}}));
  auto c = client_for(tb.base_url());
  // The identifier keeps its JSON type: the number 981 comes back as a number, not as "981", and
  // the extra member "x" is left behind.
  EXPECT_EQ(*c.iniciar_sessao(), 981);
  EXPECT_EQ(*c.fal_token(), "abc.def");
}

TEST(SaaSClient, ASessionStartRefusedWithAReasonSaysIt) {
  TestBackend tb;
  tb.on("POST", "/session/start", Reply::json(Json{{"detail", "já há uma sessão ativa nesta conta"}}, 409));
  auto r = client_for(tb.base_url()).iniciar_sessao();
  ASSERT_FALSE(r);
  // The backend's reason comes first, followed by the status and the method in parentheses. The
  // comparison ends after "POST ", leaving the rest of the text open.
  EXPECT_EQ(r.error().rfind("já há uma sessão ativa nesta conta (HTTP 409 em POST ", 0), 0u) << r.error();
}

// Status 402 has one fixed text, compared in full. Unlike the 409 above, even a readable "detail"
// is ignored, and an HTML page or an empty body changes nothing.
TEST(SaaSClient, SessionStartRefused402SaysNoCreditsWhateverTheBody) {
  for (const Reply& reply : {Reply::json(Json{{"detail", "Payment Required"}}, 402), Reply::text("<h1>402</h1>", 402),
                             Reply::empty(402)}) {
    TestBackend tb;
    tb.on("POST", "/session/start", reply);
    auto r = client_for(tb.base_url()).iniciar_sessao();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sem creditos — recarregue");
  }
}

// An error status means the session has ended, whatever the body. No answer, or a success that
// cannot be read, counts as still running, since it says nothing about the session. A readable
// success is returned as it is, without an "ok" being added.
TEST(SaaSClient, HeartbeatHasThreeOutcomes) {
  struct Case {
    const char* name;
    Fault fault;
    // When set, replaces what script_fault scripted for the same method and path. In those cases
    // Fault::error_status serves only to get the address of a reachable server, which is how a 200
    // can stand beside it.
    std::optional<Reply> reply;
    Json expected;
  };
  const Json running{{"ok", true}};
  const Json ended{{"ok", false}, {"ended", true}};
  std::vector<Case> cases{
      {"404", Fault::error_status, Reply::json(Json{{"detail", "no session"}}, 404), ended},
      {"500 not JSON", Fault::error_status, Reply::text("<html>", 500), ended},
      {"402", Fault::error_status, Reply::empty(402), ended},
      {"dropped", Fault::dropped, std::nullopt, running},
      {"unreachable", Fault::unreachable, std::nullopt, running},
      {"200 not JSON", Fault::not_json, std::nullopt, running},
      {"200 empty", Fault::empty_body, std::nullopt, running},
      {"200 news", Fault::error_status, Reply::json(Json{{"creditos", 7.5}, {"ended", false}}),
       Json{{"creditos", 7.5}, {"ended", false}}},
  };
  for (const auto& c : cases) {
    TestBackend tb;
    std::string base = script_fault(tb, c.fault, "POST", "/session/s1/heartbeat");
    if (c.reply) tb.on("POST", "/session/s1/heartbeat", *c.reply);
    EXPECT_EQ(SaaSClient(base, kKey, test::trusting()).heartbeat("s1"), c.expected) << c.name;
  }
}

// A refusal whose body is a JSON object is a successful Result holding "error": the "detail" as it
// came, whether array or null, or "erro ao salvar" when there is none. So {"detail": null} with
// 400 gives {"error": null}, while {} gives the fixed text. An error body that is not an object,
// an unreadable success and a dropped connection are failures.
TEST(SaaSClient, PersonaSaveAnswers) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<Json> expected;  // none: a failure
  };
  Json detail = Json::array({{{"loc", {"body", "nome"}}, {"msg", "field required"}}});
  std::vector<Case> cases{
      {"detail array", Reply::json(Json{{"detail", detail}}, 422), Json{{"error", detail}}},
      {"detail null", Reply::json(Json{{"detail", nullptr}}, 400), Json{{"error", nullptr}}},
      {"empty object", Reply::json(Json::object(), 400), Json{{"error", "erro ao salvar"}}},
      {"error page", Reply::text("<html>500</html>", 500), std::nullopt},
      {"error array", Reply::json(Json::array({"x"}), 400), std::nullopt},
      {"saved", Reply::json(Json{{"id", 9}, {"nome", "Ana"}}, 201), Json{{"id", 9}, {"nome", "Ana"}}},
      {"saved not JSON", Reply::text("ok"), std::nullopt},
      {"saved empty", Reply::empty(200), std::nullopt},
      {"dropped", Reply::dropped(), std::nullopt},
  };
  for (const auto& c : cases) {
    TestBackend tb;
    tb.on("POST", "/personas", c.reply);
    auto r = client_for(tb.base_url()).criar_persona(Json{{"nome", "Ana"}});
    if (c.expected) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name << ": " << r->dump();
    }
  }
}

// Any HTTP answer counts as done, even a 404 or a 500 page, and gives {"ok": true}. Only an
// exchange that brings no answer is a failure, as the last two checks show.
TEST(SaaSClient, PersonaDeleteLooksAtNoAnswer) {
  for (const Reply& reply : {Reply::json(Json{{"detail", "Not Found"}}, 404), Reply::text("<html>", 500),
                             Reply::empty(200), Reply::text("not json", 202)}) {
    TestBackend tb;
    tb.on("DELETE", "/personas/p1", reply);
    auto r = client_for(tb.base_url()).apagar_persona("p1");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (Json{{"ok", true}}));
  }
  TestBackend tb;
  tb.on("DELETE", "/personas/p1", Reply::dropped());
  EXPECT_FALSE(client_for(tb.base_url()).apagar_persona("p1"));
  EXPECT_FALSE(client_for(test::unreachable_base_url()).apagar_persona("p1"));
}

// A 401 with a JSON body is a successful exchange that hands over status and body, so the caller
// can show the backend's reason. The 502 fails because its body is not JSON, not because of its
// status.
TEST(LoginExchange, ReadsTheBodyBeforeTheStatus) {
  TestBackend tb;
  tb.on("POST", "/auth/login", Reply::json(Json{{"detail", "senha errada"}}, 401));
  tb.on("POST", "/auth/register", Reply::text("<html>502</html>", 502));
  auto transport = test::trusting().transport;

  auto refused = backend::login_exchange(tb.base_url(), true, "a", "b", transport);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, (Json{{"detail", "senha errada"}}));

  EXPECT_FALSE(backend::login_exchange(tb.base_url(), false, "a", "b", transport));
}

// ---- Time-outs and trust ---------------------------------------------------

TEST(SaaSClient, ASilentServerEndsInTheTimeOut) {
  TestBackend tb;
  tb.on("GET", "/me", Reply::json(Json::object()).after(std::chrono::minutes(5)));
  tb.on("POST", "/session/s1/heartbeat", Reply::json(Json::object()).after(std::chrono::minutes(5)));
  auto options = test::trusting();
  // Far below the five minutes the server waits, so the calls can end this early only through the
  // time-out. Heartbeat treats it like any lost connection and reports the session as running.
  options.transport.timeout_cap_s = 0.3;
  SaaSClient c(tb.base_url(), kKey, options);
  auto r = c.saldo();
  ASSERT_FALSE(r);
  // Whichever step the time-out cuts short (on a loaded machine even the
  // handshake can outlast it), the user reads that time ran out.
  EXPECT_EQ(r.error().rfind("tempo esgotado: ", 0), 0u) << r.error();
  EXPECT_EQ(c.heartbeat("s1"), (Json{{"ok", true}}));
}

TEST(SaaSClient, RefusesAServerItDoesNotTrust) {
  TestCa other("Someone Else's CA");
  TestBackend tb;
  tb.on("GET", "/me", Reply::json(Json{{"email", "x"}}));
  auto untrusted = test::trusting(other);

  // Without options only the system's authorities count, and the test authority is not among them.
  auto no_extra = SaaSClient(tb.base_url(), kKey).saldo();
  auto wrong_ca = SaaSClient(tb.base_url(), kKey, untrusted).saldo();
  auto login = backend::login_exchange(tb.base_url(), true, "a", "b", untrusted.transport);

  EXPECT_FALSE(no_extra);
  EXPECT_FALSE(wrong_ca);
  EXPECT_FALSE(login);
  EXPECT_THAT(wrong_ca.error(), HasSubstr("certificate"));
  // The certificate is checked during the handshake, before any HTTP is sent, so neither the key
  // nor the login's password leaves the client.
  EXPECT_TRUE(tb.requests().empty()) << "the key must not reach an untrusted server";
}

TEST(SaaSClient, RefusesACertificateForAnotherHost) {
  TestBackend::Options o;
  o.cert_names = {"backend.example", "127.0.0.2"};
  TestBackend tb(o);
  tb.on("GET", "/me", Reply::json(Json{{"email", "x"}}));
  auto r = client_for(tb.base_url()).saldo();
  ASSERT_FALSE(r);
  EXPECT_TRUE(tb.requests().empty());
}

TEST(SaaSClient, AnUnreadableCaFileIsAClearFailure) {
  TestBackend tb;
  auto options = test::trusting();
  // The folder exists but the file does not. The error has to name the file, so that the user can
  // tell which setting to correct.
  options.transport.ca_file = TestCa::shared().ca_file().parent_path() / "missing.pem";
  auto r = SaaSClient(tb.base_url(), kKey, options).saldo();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("missing.pem"));
}

TEST(SaaSClient, AKeyWithALineEndIsNeverSent) {
  TestBackend tb;
  tb.on("GET", "/me", Reply::json(Json::object()));
  // A line end inside the value would close the Authorization line and turn the rest into a header
  // of its own. The client must fail before it sends anything, hence the check for no requests.
  auto r = SaaSClient(tb.base_url(), "k\r\nX-Injected: 1", test::trusting()).saldo();
  EXPECT_FALSE(r);
  EXPECT_TRUE(tb.requests().empty());
}

TEST(SaaSClient, OneClientServesSeveralThreadsAtOnce) {
  TestBackend tb;
  tb.on("GET", "/me", Reply::json(Json{{"email", "a@b.c"}, {"creditos", 1}}));
  tb.on("GET", "/personas", Reply::json(Json::array()));
  const auto client = std::make_shared<const SaaSClient>(tb.base_url(), kKey, test::trusting());
  // 8 threads with 4 calls each make 32 requests. Since (t + i) % 2 alternates in each thread and
  // neighbouring threads start on different calls, saldo and personas overlap, 16 of each.
  constexpr int kThreads = 8, kCalls = 4;
  std::atomic<int> successes{0};
  {
    // The inner scope matters: the jthreads join when the vector is destroyed, so every call has
    // finished before the totals are compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run; the
      // rest is shared by reference and outlives them.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          bool ok = (t + i) % 2 ? client->saldo().has_value() : client->personas().has_value();
          if (ok) ++successes;
        }
      });
    }
  }
  EXPECT_EQ(successes.load(), kThreads * kCalls);
  EXPECT_EQ(tb.requests().size(), static_cast<std::size_t>(kThreads * kCalls));
}

// ---- The environment's proxy ----------------------------------------------

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // The old value is saved before the new one is set. An unset variable is kept as nullopt,
    // distinct from one set to an empty string, so that it can be unset again.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    test::set_environment(name, value);
  }
  ~ScopedEnv() {
    // Goes backwards so that the oldest value wins when a name was set twice: from "A", setting
    // "1" and then "2" saves "A" and "1", and the restore ends on "A". This also matters on
    // Windows, where https_proxy and HTTPS_PROXY are the same variable.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) test::set_environment(it->first.c_str(), *it->second);
      else test::unset_environment(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A proxy that notes the first line of the one request it gets and refuses it.
class RefusingProxy {
 public:
  // Port 0 lets the system choose a free one. The acceptor is already listening when this line is
  // done, so url() is valid and clients can connect even before the thread runs.
  RefusingProxy() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}), socket_(ioc_) {
    acceptor_.async_accept(socket_, [this](boost::system::error_code ec) {
      if (ec) return;
      boost::asio::async_read_until(socket_, buffer_, "\r\n\r\n", [this](boost::system::error_code rec, std::size_t) {
        if (rec) return;
        std::istream in(&buffer_);
        std::string line;
        std::getline(in, line);
        {
          // This handler runs on thread_ while the test reads first_line() from its own. The line
          // is stored before the refusal is sent, so a client that has seen the 403 can rely on
          // finding it.
          std::lock_guard g(m_);
          first_line_ = line;
        }
        // Static because asio's buffer only refers to the text, and the write goes on after this
        // handler has returned.
        static const std::string kRefusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        boost::asio::async_write(socket_, boost::asio::buffer(kRefusal), [](boost::system::error_code, std::size_t) {});
      });
    });
    // Started last: run() returns at once when no work is pending, so the accept has to be queued
    // first.
    thread_ = std::jthread([this] { ioc_.run(); });
  }
  ~RefusingProxy() {
    // When no client ever connected, the accept is still pending and run() would not return;
    // without the stop, the join would wait forever.
    ioc_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::string first_line() const {
    std::lock_guard g(m_);
    return first_line_;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::streambuf buffer_;
  mutable std::mutex m_;
  std::string first_line_;
  std::jthread thread_;
};

TEST(SaaSClient, GoesThroughTheEnvironmentsProxy) {
  TestBackend tb;
  tb.on("GET", "/me", Reply::json(Json::object()));
  RefusingProxy proxy;
  ScopedEnv env;
  env.set("https_proxy", proxy.url());
  env.set("HTTPS_PROXY", proxy.url());
  env.set("no_proxy", "");
  env.set("NO_PROXY", "");

  auto r = client_for(tb.base_url()).saldo();

  EXPECT_FALSE(r);
  // An HTTPS request through a proxy starts with CONNECT to the target's host and port. The "\r"
  // remains because getline removes only the "\n".
  EXPECT_EQ(proxy.first_line(), "CONNECT 127.0.0.1:" + std::to_string(tb.port()) + " HTTP/1.1\r");
  EXPECT_TRUE(tb.requests().empty());
}

TEST(SaaSClient, SkipsTheProxyForHostsTheEnvironmentExempts) {
  TestBackend tb;
  tb.on("GET", "/me", Reply::json(Json::object()));
  RefusingProxy proxy;
  ScopedEnv env;
  env.set("https_proxy", proxy.url());
  env.set("no_proxy", "127.0.0.1");

  EXPECT_TRUE(client_for(tb.base_url()).saldo());
  // An empty line means that no request reached the proxy, so the success above came over a direct
  // connection.
  EXPECT_EQ(proxy.first_line(), "");
}

#ifndef _WIN32
// The system's authorities are read once per process; the hashed directory
// is looked up for each connection, so a test can place an authority there.
// (On Windows they are the ROOT store's: the smoke test trusts one there.)
TEST(SaaSClient, TrustsTheSystemsAuthoritiesWithoutAnExtraFile) {
  TestBackend tb;
  tb.on("GET", "/me", Reply::json(Json{{"email", "a@b.c"}}));
  auto authority = read_certificates(TestCa::shared().ca_file());
  ASSERT_TRUE(authority) << authority.error();
  test::ScratchDir system_dir("velmora-certs");
  char hashed[16];
  // OpenSSL looks for an authority in a directory by the hash of its subject name, in eight hex
  // digits, with ".0" for the first match: a hash of 0x1a2b gives "00001a2b.0". That takes 11
  // characters with the ending null, so 16 are enough.
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(authority->front().get()));
  system_dir.write(hashed, TestCa::shared().ca_pem());
  BackendOptions options;
  options.transport.timeout_cap_s = 10;

  // The control: the same options fail before the directory is named, so the later success can
  // only come from SSL_CERT_DIR. No ca_file is set in either call.
  EXPECT_FALSE(SaaSClient(tb.base_url(), kKey, options).saldo()) << "an authority the system does not know";
  ScopedEnv env;
  env.set("SSL_CERT_DIR", system_dir.path().string());
  auto r = SaaSClient(tb.base_url(), kKey, options).saldo();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["email"], "a@b.c");
}
#endif

}  // namespace
}  // namespace velmora
