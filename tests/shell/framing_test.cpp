// The control API's framing over a real socket against the running server.

#include <gtest/gtest.h>

#include <fstream>

#include "engine/engine.h"
#include "shell/control_server.h"
#include "shell/handler.h"
#include "support/http_client.h"
#include "support/panel_server.h"
#include "support/scratch_dir.h"

namespace velmora {
namespace {

using test::Answer;

// Runs the server over a real Engine with a page and a script in a scratch folder. Tests send
// requests and then look at the engine's controls to see whether anything changed.
class Framing : public testing::Test {
 protected:
  void SetUp() override {
    Constants c;
    c.BACKEND = "https://backend.test/api";
    // An empty scratch folder holds no key, so the engine does not pick up the account of whoever
    // runs the tests.
    c.KEYFILE = dir_ / ".velmora_key";
    eng_ = std::make_unique<Engine>(c);
    write_page("<html>painel</html>");
    // Has to exist before the PanelServer is made, as the script is read at start while the page
    // is read for each request.
    std::ofstream(dir_ / "video-service.js") << "window.x = 1;";
    panel_ = std::make_unique<test::PanelServer>(*eng_, dir_ / "painel.html");
    port_ = panel_->port();
  }

  // Binary: the hashes below are of these bytes, with no line ends rewritten.
  void write_page(const std::string& text) { std::ofstream(dir_ / "painel.html", std::ios::binary) << text; }

  // Sends raw bytes on a fresh connection and reads one answer.
  std::optional<Answer> raw(const std::string& bytes) {
    // Bytes go out as given, so a test can send headers that are malformed or missing.
    test::HttpConnection c(port_);
    c.send_raw(bytes);
    return c.read();
  }
  std::string host() const { return test::host_of(port_); }

  // Members are destroyed in reverse order: the server goes first, then the engine it refers to,
  // and the folder last.
  test::ScratchDir dir_;
  std::unique_ptr<Engine> eng_;
  std::unique_ptr<test::PanelServer> panel_;
  std::uint16_t port_ = 0;
};

// A failed ASSERT leaves only this helper, and the calling test goes on with its next case. The
// length of 16 is the byte count of {"error": "404"}, space included.
void expect_404(const std::optional<Answer>& a, const std::string& what) {
  ASSERT_TRUE(a) << what;
  EXPECT_EQ(a->result_int(), 404) << what;
  EXPECT_EQ(a->body(), R"({"error": "404"})") << what;
  EXPECT_EQ((*a)[http::field::content_length], "16") << what;
  EXPECT_EQ((*a)[http::field::content_type], "application/json") << what;
}

TEST_F(Framing, PathsAreComparedExactlyAfterTheQueryIsCut) {
  for (const char* target : {"/", "/?x=1", "/?"}) {
    auto a = test::get(port_, target);
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->result_int(), 200) << target;
    EXPECT_EQ((*a)[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(a->body(), "<html>painel</html>");
  }
  // No normalising takes place: a trailing slash, other letter case or an escape such as %73 for
  // "s" makes a different path.
  for (const char* target : {"/painel.html", "/api/status/", "/API/STATUS", "/api/%73tatus", "/api", "//"})
    expect_404(test::get(port_, target), target);
  expect_404(test::get(port_, "/api/start"), "GET of a POST route");
  expect_404(test::post(port_, "/api/status", ""), "POST of a GET route");
  // The body is valid JSON on purpose. A broken body sent to the same unknown path gets 400
  // instead, as BodiesOfPosts shows, because the body is judged before the route.
  expect_404(test::post(port_, "/api/nada", R"({"a": 1})"), "POST without a route, JSON body");
  auto status = test::get(port_, "/api/status?cache=1");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->result_int(), 200);
  // Compared with the engine's own status in the same ASCII form, so nothing may be added or left
  // out on the way.
  EXPECT_EQ(status->body(), dump_ascii(eng_->status()));
}

TEST_F(Framing, ThePageIsReadAnewForEveryRequest) {
  EXPECT_EQ(test::get(port_, "/")->body(), "<html>painel</html>");
  write_page("<html>outro</html>");
  EXPECT_EQ(test::get(port_, "/")->body(), "<html>outro</html>");
  std::filesystem::remove(dir_ / "painel.html");
  // A page that cannot be read is an error of this one request, not the end of the server.
  auto missing = test::get(port_, "/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->result_int(), 500);
  EXPECT_EQ(test::get(port_, "/api/status")->result_int(), 200) << "the server goes on";
}

TEST_F(Framing, ThePagesScriptIsReadOnceAndRevalidated) {
  auto a = test::get(port_, "/video-service.js?v=2");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->result_int(), 200);
  EXPECT_EQ(a->body(), "window.x = 1;");
  EXPECT_EQ((*a)[http::field::content_type], "text/javascript; charset=utf-8");
  // This lets the browser keep a copy but makes it ask again before each use, which the tag below
  // answers cheaply.
  EXPECT_EQ((*a)[http::field::cache_control], "no-cache");
  std::string etag((*a)[http::field::etag]);
  ASSERT_FALSE(etag.empty());

  // A matching tag gets 304 and no body; the other tag in the request after it gets the whole
  // script.
  auto again = test::get(port_, "/video-service.js", {{"If-None-Match", etag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result_int(), 304);
  EXPECT_EQ(again->body(), "");
  EXPECT_EQ(test::get(port_, "/video-service.js", {{"If-None-Match", "\"other\""}})->body(), "window.x = 1;");

  // Read when the program started: a change on disk shows after a restart.
  std::ofstream(dir_ / "video-service.js") << "window.x = 2;";
  EXPECT_EQ(test::get(port_, "/video-service.js")->body(), "window.x = 1;");
  for (const char* target : {"/video-service.js/", "/resources/video-service.js", "/./video-service.js", "/VIDEO-SERVICE.JS"})
    expect_404(test::get(port_, target), target);

  // A build without the client has no such file: the route answers 404.
  std::filesystem::remove(dir_ / "video-service.js");
  // Made after the file is gone, since the handler looks for the script when it is constructed.
  // The running server is then pointed at this handler in place of its own.
  H without(*eng_, port_, dir_ / "painel.html");
  panel_->answer_with(&without);
  expect_404(test::get(port_, "/video-service.js"), "no script beside the page");
  // Puts the server's own handler back before the local one goes out of scope.
  panel_->answer_with(nullptr);
}

// The path is one that exists for GET, so the 501 is about the method alone.
TEST_F(Framing, OtherMethodsAreNotSupported) {
  for (const char* method : {"PUT", "DELETE", "HEAD", "OPTIONS"}) {
    auto a = raw(std::string(method) + " /api/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    ASSERT_TRUE(a) << method;
    EXPECT_EQ(a->result_int(), 501) << method;
  }
}

TEST_F(Framing, BodiesOfPosts) {
  // Values other than zero, so that falling back to the default of 0 shows up as a change.
  eng_->sync(Json(7), Json(8));
  // A request without a Content-Length has no body, so the server must not wait for one.
  auto no_length = raw("POST /api/sync HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  ASSERT_TRUE(no_length);
  EXPECT_EQ(no_length->body(), R"({"ok": true})");
  EXPECT_EQ(eng_->controls().video_delay_ms(), 0) << "no body: every field takes its default";

  eng_->sync(Json(7), Json(8));
  auto zero = raw("POST /api/sync HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->result_int(), 200);
  EXPECT_EQ(eng_->controls().voice_delay_ms(), 0);

  struct Bad {
    const char* path;
    std::string body;
  };
  // Covers broken JSON, valid JSON that is not an object, and arrays nested 100 deep. Broken JSON
  // for an unknown path is here as well and gets 400, not 404.
  const Bad bad[] = {{"/api/sync", "{"},         {"/api/sync", "não é json"}, {"/api/nada", "{"},
                     {"/api/sync", "[1, 2]"},    {"/api/monitor", "\"on\""}, {"/api/sync_auto", "[true]"},
                     {"/api/persona_sync", "\"p1\""},
                     {"/api/sync", std::string(100, '[') + std::string(100, ']')}};
  // Set once for the whole loop: each refusal must leave the 7 in place for the next case.
  eng_->sync(Json(7), Json(8));
  for (const auto& b : bad) {
    auto a = test::post(port_, b.path, b.body);
    ASSERT_TRUE(a) << b.body;
    EXPECT_EQ(a->result_int(), 400) << b.path << " " << b.body;
    auto error = Json::parse(a->body());
    EXPECT_TRUE(error["error"].is_string());
    EXPECT_EQ(eng_->controls().video_delay_ms(), 7) << "a refused request changes nothing";
  }
}

TEST_F(Framing, MalformedContentLengthIsRefused) {
  // A word, a negative number, a fraction and two lengths that disagree. The answer has to come
  // without trusting any of them to find the end of the body.
  for (const char* length : {"abc", "-5", "1.5", "5, 6"}) {
    auto a = raw("POST /api/sync HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " + length + "\r\n\r\n{}");
    ASSERT_TRUE(a) << length;
    EXPECT_EQ(a->result_int(), 400) << length;
  }
}

TEST_F(Framing, SyncConversions) {
  struct Case {
    const char* body;
    int status;
    std::int64_t video, voz;
  };
  // Fractions are cut, so 120.9 gives 120; true counts as 1; strings may hold a whole number with
  // spaces around it, so " 12 " gives 12; a missing field gives 0. null and "1.5" are refused. In
  // the last case video is valid on its own but stays 3, because both fields are converted before
  // either is stored.
  const Case cases[] = {
      {"{}", 200, 0, 0},
      {R"({"video": 120.9})", 200, 120, 0},
      {R"({"voz": "250"})", 200, 0, 250},
      {R"({"video": true, "voz": false})", 200, 1, 0},
      {R"({"video": -40, "voz": " 12 "})", 200, -40, 12},
      {R"({"video": null})", 400, 3, 4},
      {R"({"video": 9, "voz": "1.5"})", 400, 3, 4},
  };
  for (const auto& c : cases) {
    // 3 and 4 differ from the results of the accepted cases, so an untouched value can be told
    // from a stored one.
    eng_->sync(Json(3), Json(4));
    auto a = test::post(port_, "/api/sync", c.body);
    ASSERT_TRUE(a) << c.body;
    EXPECT_EQ(a->result_int(), c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(a->body(), R"({"ok": true})");
    }
    EXPECT_EQ(eng_->controls().video_delay_ms(), c.video) << c.body;
    EXPECT_EQ(eng_->controls().voice_delay_ms(), c.voz) << c.body;
  }
}

TEST_F(Framing, MonitorConversions) {
  // The value is judged by whether it is empty or zero, not by its meaning: "não" is a string with
  // text in it and turns the monitor on, and so does [0], a list with one element.
  const std::pair<const char*, bool> cases[] = {
      {"", false}, {"{}", false}, {R"({"on": 0})", false}, {R"({"on": null})", false}, {R"({"on": ""})", false},
      {R"({"on": true})", true}, {R"({"on": "não"})", true}, {R"({"on": 1})", true}, {R"({"on": [0]})", true}};
  auto chunk = make_chunk(std::vector<float>(4, 0.1f));
  for (auto [body, on] : cases) {
    auto& voice = eng_->controls().voice();
    // Starts from the opposite state, so a request that did nothing would fail the check.
    voice.set_monitor(!on);
    voice.monitor_buffer().limpa();
    voice.monitor_buffer().por(chunk);
    auto a = test::post(port_, "/api/monitor", body);
    ASSERT_TRUE(a) << body;
    EXPECT_EQ(a->body(), R"({"ok": true})") << body;
    EXPECT_EQ(voice.monitor_on(), on) << body;
    // Turning the monitor off also empties its buffer, so old sound is not played at the next
    // start; turning it on keeps the one chunk put in above.
    EXPECT_EQ(voice.monitor_buffer().size(), on ? 1u : 0u) << body;
  }
}

TEST_F(Framing, OnlyTheControlPanelMayDriveTheProgram) {
  std::string port = std::to_string(port_);
  eng_->sync(Json(5), Json(5));
  struct Case {
    std::string method, host, origin, site;
    int status;
  };
  const Case cases[] = {
      {"GET", "127.0.0.1:" + port, "", "", 200},
      {"GET", "localhost:" + port, "", "", 200},
      {"GET", "evil.example:" + port, "", "", 403},
      {"GET", "127.0.0.1:1", "", "", 403},
      {"GET", "127.0.0.1", "", "", 403},
      {"GET", "", "", "", 403},
      {"GET", "127.0.0.1:" + port, "http://evil.example", "", 403},
      {"GET", "127.0.0.1:" + port, "http://localhost:" + port, "same-origin", 200},
      {"GET", "127.0.0.1:" + port, "", "same-origin", 200},
      {"GET", "127.0.0.1:" + port, "", "none", 200},
      // An <img> or a no-cors fetch from another page: no Origin, but the browser names the site.
      {"GET", "127.0.0.1:" + port, "", "cross-site", 403},
      {"GET", "127.0.0.1:" + port, "", "same-site", 403},  // another port of this machine
      {"GET", "127.0.0.1:" + port, "", "whatever", 403},
      {"POST", "127.0.0.1:" + port, "http://evil.example", "", 403},
      {"POST", "127.0.0.1:" + port, "http://127.0.0.1:" + port + ".evil.example", "", 403},
      {"POST", "127.0.0.1:" + port, "null", "", 403},
      {"POST", "evil.example:" + port, "http://evil.example:" + port, "", 403},
      {"POST", "127.0.0.1:" + port, "", "same-site", 403},
      {"POST", "127.0.0.1:" + port, "http://127.0.0.1:" + port, "same-origin", 200},
      {"POST", "127.0.0.1:" + port, "http://127.0.0.1:" + port, "", 200},
      {"POST", "localhost:" + port, "http://localhost:" + port, "", 200},
      {"POST", "127.0.0.1:" + port, "", "", 200},
  };
  for (const auto& c : cases) {
    std::string what = c.method + " Host " + c.host + " Origin " + c.origin + " Sec-Fetch-Site " + c.site;
    std::string req = c.method + " /api/" + (c.method == "GET" ? "status" : "sync") + " HTTP/1.1\r\n";
    // An empty string in the table means that the header is left out, which is not the same as
    // sending it empty.
    if (!c.host.empty()) req += "Host: " + c.host + "\r\n";
    if (!c.origin.empty()) req += "Origin: " + c.origin + "\r\n";
    if (!c.site.empty()) req += "Sec-Fetch-Site: " + c.site + "\r\n";
    // The body is exactly 12 bytes. Its 9 differs from the 5 set before, so a refused post that
    // still took effect would be seen.
    if (c.method == "POST") req += "Content-Length: 12\r\n\r\n{\"video\": 9}";
    else req += "\r\n";
    auto a = raw(req);
    ASSERT_TRUE(a) << what;
    EXPECT_EQ(a->result_int(), c.status) << what;
    if (c.status == 403) {
      EXPECT_EQ(a->body(), R"({"error": "forbidden"})") << what;
      EXPECT_EQ(eng_->controls().video_delay_ms(), 5) << "a refused post changes nothing: " << what;
    }
    // An accepted post has changed the delays, so they are put back for the next case.
    eng_->sync(Json(5), Json(5));
  }
}

// Every /api/ route refuses another site's GET before it acts; the page and
// its script may still be fetched (the browser alone decides where they show).
TEST_F(Framing, CrossSiteGetsReachNoRoute) {
  // The unknown route gets 403 rather than 404: the check runs before the route is looked up, and
  // the answer does not tell another site which routes exist.
  for (const char* path : {"/api/status", "/api/devices", "/api/me", "/api/personas", "/api/fal_token",
                           "/api/preview.jpg", "/api/no_such_route"}) {
    auto a = test::get(port_, path, {{"Sec-Fetch-Site", "cross-site"}});
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->result_int(), 403) << path;
    EXPECT_EQ(a->body(), R"({"error": "forbidden"})") << path;
  }
  EXPECT_EQ(test::get(port_, "/", {{"Sec-Fetch-Site", "cross-site"}})->result_int(), 200);
  EXPECT_EQ(test::get(port_, "/video-service.js", {{"Sec-Fetch-Site", "cross-site"}})->result_int(), 200);
}

TEST_F(Framing, ThePageCannotBeFramedAndRunsOnlyItsOwnScripts) {
  // The page has one script by address, two inline scripts and a style block. Only the inline
  // scripts need a hash: the first is covered by 'self', and styles do not belong in script-src.
  // The line breaks inside the second are part of the hashed text.
  write_page("<html><script src=\"/video-service.js\"></script><script>boot();</script><style>b{}</style>"
             "<script>\nlet x = 1;\n</script></html>");
  auto a = test::get(port_, "/");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["X-Frame-Options"], "DENY");
  std::string csp((*a)["Content-Security-Policy"]);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
  // The SHA-256 of "boot();" and of "\nlet x = 1;\n", in base64: the inline scripts and nothing more.
  auto script_src = csp.substr(csp.find("script-src"), csp.find(';', csp.find("script-src")) - csp.find("script-src"));
  // Compared whole, so an extra source such as 'unsafe-inline' would fail the test.
  EXPECT_EQ(script_src,
            "script-src 'self' 'sha256-BoYdILVZAmAQfhxvCgsBo5rtKe9f5WOaIkiGVKr7Y94=' "
            "'sha256-PCA06x5AClOd4MjKmg3RZDFBTufKR2vjtf2Rt+9Kt3s='");
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

// Headers of every answer, the refusals written by the server itself included.
TEST_F(Framing, EveryAnswerIsOwnOriginOnly) {
  // Covers the page, the script, an API answer, an unknown path, a foreign host and a header that
  // cannot be parsed, as these answers are made in different places.
  const std::pair<std::string, int> requests[] = {
      {"GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 200},
      {"GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 200},
      {"GET /nada HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404},
      {"GET /api/status HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
      {"GET /video-service.js HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 200},
      {"POST /api/sync HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: x\r\n\r\n", 400},
  };
  for (const auto& [bytes, status] : requests) {
    auto a = raw(bytes);
    ASSERT_TRUE(a) << bytes;
    EXPECT_EQ(a->result_int(), status) << bytes;
    EXPECT_EQ((*a)["X-Content-Type-Options"], "nosniff") << bytes;
    EXPECT_EQ((*a)["Referrer-Policy"], "no-referrer") << bytes;
    EXPECT_EQ((*a)["Cross-Origin-Resource-Policy"], "same-origin") << bytes;
  }
}

TEST_F(Framing, ABodyAboveTheLimitGets413) {
  // Announces 33 MiB and sends none of it, so the refusal has to come from the header alone,
  // before memory is set aside for the body.
  auto a = raw("POST /api/sync HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " + std::to_string(33u << 20) + "\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->result_int(), 413);
  EXPECT_EQ(test::get(port_, "/api/status")->result_int(), 200);
}

TEST_F(Framing, ALargeBodyWithinTheLimitIsRead) {
  // The padding is 8 MiB in a field that sync does not use, and the request is still accepted.
  std::string body = R"({"video": 1, "pad": ")" + std::string(8u << 20, 'a') + "\"}";
  // Eight megabytes take a while under ThreadSanitizer on a busy machine: the
  // deadline only keeps a hang from lasting, the server's own limits are
  // what is tested.
  auto a = test::post(port_, "/api/sync", body, {}, std::chrono::minutes(3));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->result_int(), 200);
  EXPECT_EQ(eng_->controls().video_delay_ms(), 1);
}

TEST_F(Framing, ASlowRequestDoesNotDelayStatus) {
  // Trailing spaces are valid after a JSON value, and they count towards the 19 bytes announced.
  const std::string body = R"({"video": 33}      )";
  test::HttpConnection slow(port_);
  // Only the first five bytes of the body go out, so the server holds a request it cannot yet
  // parse while the status requests run.
  slow.send_raw("POST /api/sync HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body.substr(0, 5));
  for (int i = 0; i < 5; ++i) {
    auto s = test::get(port_, "/api/status");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->result_int(), 200);
  }
  // The other 14 bytes complete the body. The value 33 then shows that the two pieces were joined
  // correctly.
  slow.send_raw(body.substr(5));
  auto a = slow.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->result_int(), 200);
  EXPECT_EQ(eng_->controls().video_delay_ms(), 33);
}

}  // namespace
}  // namespace velmora
