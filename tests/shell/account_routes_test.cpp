// The six account routes through the real control server: member defaults,
// bodies, framing, and that a slow backend never holds up "/api/status".

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "shell/control_server.h"
#include "shell/handler.h"
#include "support/panel_server.h"
#include "support/scratch_dir.h"
#include "support/test_backend.h"

namespace velmora {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using test::Reply;
using test::TestBackend;

struct Answer {
  unsigned status = 0;
  std::string content_type;
  Json json;
};

// One request on a connection of its own, with a deadline.
Answer ask(std::uint16_t port, http::verb method, const std::string& target, std::optional<std::string> body = {}) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(60));
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *body;
  }
  // Sets Content-Length from the body, so it must follow the body's assignment; a POST without a
  // body goes out with length 0.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  // A reply that is not JSON becomes the discarded value, so that the status and content type can
  // still be checked.
  auto parsed = parse_json(res.body());
  return Answer{res.result_int(), std::string(res[http::field::content_type]),
                parsed ? *parsed : Json(Json::value_t::discarded)};
}

// Puts a real engine and control server in front of a scripted backend. Members are destroyed in
// reverse order, so the panel goes before the engine it refers to.
class AccountRoutes : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  TestBackend tb;
  std::unique_ptr<Engine> eng;
  std::unique_ptr<test::PanelServer> panel;

  // Each test calls this first. A key means starting logged in; nullopt leaves the key file
  // unmade. The stream that writes the key is a temporary, closed before the engine is built.
  void start(std::optional<std::string> key) {
    if (key) {
      std::ofstream(dir / ".velmora_key") << *key;
    }
    Constants c;
    c.BACKEND = tb.base_url();
    c.KEYFILE = dir / ".velmora_key";
    c.CA_FILE = test::TestCa::shared().ca_file();
    eng = std::make_unique<Engine>(c);
    // The page's file need not exist, since only "/api" routes are asked for.
    panel = std::make_unique<test::PanelServer>(*eng, "/nonexistent/painel.html");
  }
  void TearDown() override {
    // Replies still held back are let go first, so that the panel is not stopped with a request
    // waiting on the backend.
    tb.release_delayed();
    if (panel) panel->stop();
  }

  Answer get(const std::string& path) { return ask(panel->port(), http::verb::get, path); }
  Answer post(const std::string& path, std::optional<std::string> body = {}) {
    return ask(panel->port(), http::verb::post, path, std::move(body));
  }
};

TEST_F(AccountRoutes, AuthWithoutMembersRegistersWithEmptyTexts) {
  start(std::nullopt);
  tb.on("POST", "/auth/register", Reply::json(Json{{"api_key", "K"}, {"creditos", 1}}));
  auto a = post("/api/auth");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.content_type, "application/json");
  // The whole object is compared, so this also shows that the api_key stays out of the reply and
  // that "creditos" comes out as "credits".
  EXPECT_EQ(a.json, (Json{{"ok", true}, {"email", ""}, {"credits", 1}}));
  ASSERT_EQ(tb.requests().size(), 1u);
  EXPECT_EQ(tb.requests()[0].json(), (Json{{"email", ""}, {"senha", ""}}));
}

TEST_F(AccountRoutes, AuthPassesItsMembersOn) {
  start(std::nullopt);
  tb.on("POST", "/auth/login", Reply::json(Json{{"detail", "senha errada"}}, 401));
  auto a = post("/api/auth", R"({"mode": "login", "email": "a@b.c", "senha": "s\u00e9"})");
  EXPECT_EQ(a.json, (Json{{"ok", false}, {"error", "senha errada"}}));
  ASSERT_EQ(tb.requests().size(), 1u);
  EXPECT_EQ(tb.requests()[0].json(), (Json{{"email", "a@b.c"}, {"senha", "sé"}}));
}

TEST_F(AccountRoutes, MeLogoutAndPersonaListAreFramed) {
  start("K");
  tb.on("GET", "/me", Reply::json(Json{{"email", "a@b.c"}, {"creditos", 3}}));
  tb.on("GET", "/personas", Reply::json(Json::array({{{"id", 1}}})));

  // The backend sent neither rates nor "decart_ok", so the empty object and the false are filled
  // in by the route.
  EXPECT_EQ(get("/api/me").json,
            (Json{{"ok", true}, {"email", "a@b.c"}, {"credits", 3}, {"rates", Json::object()}, {"decart_ok", false}}));
  EXPECT_EQ(get("/api/personas").json, Json::array({{{"id", 1}}}));
  auto out = post("/api/logout", "[1, 2]");  // logout reads no member
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.json, (Json{{"ok", true}}));
  // The backend's replies are still set up, so these answers come from the key being gone after
  // the logout.
  EXPECT_EQ(get("/api/me").json, (Json{{"ok", false}}));
  EXPECT_EQ(get("/api/personas").json, Json::array());
  EXPECT_EQ(post("/api/personas", "{}").json, (Json{{"error", "não logado"}}));
  EXPECT_EQ(post("/api/persona_del", R"({"id": 1})").json, (Json{{"ok", false}}));
}

TEST_F(AccountRoutes, APersonaIsTheWholeBody) {
  start("K");
  tb.on("POST", "/personas", Reply::json(Json{{"id", "p1"}}));

  EXPECT_EQ(post("/api/personas").json, (Json{{"id", "p1"}}));
  EXPECT_EQ(tb.requests().back().json(), Json::object());

  // Beyond the size parsed on the server's own thread.
  Json big{{"nome", "Ana"}, {"face_data", std::string(200 * 1024, 'A')}, {"sync_ms", 40}};
  EXPECT_EQ(post("/api/personas", big.dump()).json, (Json{{"id", "p1"}}));
  EXPECT_EQ(tb.requests().back().json(), big);

  // Valid JSON but not an object: refused with 400, and the count stays at the two requests
  // already sent.
  auto refused = post("/api/personas", "[1]");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(tb.requests().size(), 2u);
}

// The backend has no update: the delay is saved as a copy of the whole
// record with the new "sync_ms", and the original goes only once the copy
// is saved.
TEST_F(AccountRoutes, APersonasDelayIsSavedAsACopyThenTheOriginalGoes) {
  start("K");
  Json record{{"id", "p1"}, {"nome", "Ana"}, {"face_data", "QUJD"}, {"voice_data", "UklG"}, {"sync_ms", 250}, {"extra", {1, 2}}};
  tb.on("GET", "/personas/p1", Reply::json(record));
  tb.on("POST", "/personas", Reply::json(Json{{"id", "p7"}}));
  tb.on("DELETE", "/personas/p1", Reply::json(Json{{"ok", true}}));
  // The delay arrives as the text "480" and must reach the backend as the number 480.
  EXPECT_EQ(post("/api/persona_sync", R"({"id": "p1", "sync_ms": "480"})").json, (Json{{"ok", true}, {"id", "p7"}}));
  auto sent = tb.requests();
  // In order: the record is read, the copy is saved, the original is deleted.
  ASSERT_EQ(sent.size(), 3u);
  Json copy = record;
  // The copy goes out without an id, and the backend's new one, "p7", is what the page gets back.
  copy.erase("id");
  copy["sync_ms"] = 480;
  EXPECT_EQ(sent[1].json(), copy) << "every other member as it was";
  EXPECT_EQ(sent[2].method, "DELETE");

  struct Case {
    const char* body;
    Reply save;
    std::string error;
  };
  // The first case fails on its own value although the backend would accept a save; the second has
  // a good value and the backend refuses it.
  for (const auto& c : {Case{R"({"id": "p1", "sync_ms": "x"})", Reply::json(Json{{"id", "p8"}}), "\"sync_ms\" não é um número inteiro"},
                        Case{R"({"id": "p1", "sync_ms": 90})", Reply::json(Json{{"detail", "limite de personas"}}, 409),
                             "não consegui salvar a persona: limite de personas"}}) {
    SCOPED_TRACE(c.body);
    tb.on("POST", "/personas", c.save);
    // Counting from here leaves out the DELETE of the successful save above.
    const std::size_t before = tb.requests().size();
    EXPECT_EQ(post("/api/persona_sync", c.body).json, (Json{{"ok", false}, {"error", c.error}}));
    for (std::size_t i = before; i < tb.requests().size(); ++i)
      EXPECT_NE(tb.requests()[i].method, "DELETE") << "the original stays when no copy was saved";
  }
}

TEST_F(AccountRoutes, PersonaDeleteNeedsAnId) {
  start("K");
  // The slash in the id must be escaped as %2F, or "a/b" would become two path segments.
  tb.on("DELETE", "/personas/a%2Fb", Reply::json(Json{{"detail", "Not Found"}}, 404));
  for (const char* body : {"{}", R"({"id": null})"}) {
    auto a = post("/api/persona_del", body);
    EXPECT_EQ(a.status, 200u) << body;
    EXPECT_EQ(a.json["ok"], false) << body;
    EXPECT_TRUE(a.json["error"].is_string()) << body;
  }
  EXPECT_TRUE(tb.requests().empty());
  // The backend answers 404, yet the page is told ok: a persona that is already gone counts as
  // deleted.
  EXPECT_EQ(post("/api/persona_del", R"({"id": "a/b"})").json, (Json{{"ok", true}}));
  ASSERT_EQ(tb.requests().size(), 1u);
  EXPECT_EQ(tb.requests()[0].method, "DELETE");
}

TEST_F(AccountRoutes, NonObjectBodiesAreRefusedWhereMembersAreRead) {
  start("K");
  for (const char* path : {"/api/auth", "/api/persona_del", "/api/personas"}) {
    // The body is a valid JSON string, so it is refused for its kind and not for its syntax.
    auto a = post(path, R"("text")");
    EXPECT_EQ(a.status, 400u) << path;
    EXPECT_TRUE(a.json.contains("error")) << path;
  }
  EXPECT_TRUE(tb.requests().empty());
}

TEST_F(AccountRoutes, ASlowBackendDoesNotHoldUpTheStatus) {
  start("K");
  tb.on("GET", "/me", Reply::json(Json{{"email", "a@b.c"}, {"creditos", 2}}).after(std::chrono::minutes(5)));
  // Runs on a thread of its own because the call blocks until the reply comes.
  auto me = std::async(std::launch::async, [this] { return get("/api/me"); });
  // Without this wait the status could be answered before the slow request had reached the
  // backend, and the test would prove nothing.
  ASSERT_TRUE(tb.wait_for_requests(1));

  // The backend is still holding its answer back.
  EXPECT_EQ(get("/api/status").json["state"], "idle");
  // A zero wait only polls: "/api/me" is still pending after the status was answered, so the two
  // did overlap.
  EXPECT_EQ(me.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Must come before me.get(), which would otherwise sit out the five-minute delay.
  tb.release_delayed();
  EXPECT_EQ(me.get().json["ok"], true);
}

}  // namespace
}  // namespace velmora
