// The whole job through the control API alone: log in, make a persona, start
// a session, watch it provision and go live, have picture and voice relayed,
// keep it alive with heartbeats, stop it, and have the backend end one. The
// peers are real: the test backend and media services over TLS, the control
// server on a socket, a y4m virtual camera, the test-pattern webcam, and
// PortAudio on ALSA devices behind named pipes.

#include <gtest/gtest.h>

#include <condition_variable>

#include <opencv2/imgcodecs.hpp>

#include "engine/engine.h"
#include "engine/pcm.h"
#include "engine/voice_home.h"
#include "shell/control_server.h"
#include "shell/handler.h"
#include "support/http_client.h"
#include "support/base64.h"
#include "support/scratch_dir.h"
#include "support/test_backend.h"
#include "support/test_media_service.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Reply;

test::PortAudioHome<test::VoiceHome>* g_home = nullptr;

class AudioEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_home = new test::PortAudioHome<test::VoiceHome>(); }
  void TearDown() override { delete g_home; }
};
const auto* const kAudio = ::testing::AddGlobalTestEnvironment(new AudioEnvironment);

using test::base64_of;

// The readiness wait is held in its first pause until the test has looked.
class HeldPause {
 public:
  bool pause(std::stop_token stop) {
    std::unique_lock g(m_);
    ++pauses_;
    cv_.notify_all();
    return cv_.wait(g, stop, [&] { return released_; });
  }
  bool wait_first() {
    std::unique_lock g(m_);
    return cv_.wait_for(g, 20s, [&] { return pauses_ > 0; });
  }
  void release() {
    {
      std::lock_guard g(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  int pauses_ = 0;
  bool released_ = false;
};

std::size_t count(const test::TestBackend& tb, const std::string& method, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : tb.requests()) n += r.method == method && r.path == path;
  return n;
}

bool wait_requests(const test::TestBackend& tb, const std::string& method, const std::string& path, std::size_t n) {
  for (;;) {
    auto all = tb.requests();
    std::size_t seen = 0;
    for (const auto& r : all) seen += r.method == method && r.path == path;
    if (seen >= n) return true;
    if (!tb.wait_for_requests(all.size() + 1)) return false;
  }
}

TEST(WholeJob, ThroughTheControlApi) {
  g_home->reset();
  test::ScratchDir dir;
  test::TestBackend tb;
  test::TestMediaService face, voice;
  HeldPause held;

  Json stored;
  tb.on("POST", "/auth/login", Reply::json({{"api_key", "chave-1"}, {"email", "eu@exemplo.com"}, {"creditos", 5}}));
  tb.on("POST", "/personas", [&](const test::ArrivedRequest& r) {
    stored = r.json();
    stored["id"] = "p9";
    return Reply::json({{"id", "p9"}, {"ok", true}});
  });
  tb.on("GET", "/personas/p9", [&](const test::ArrivedRequest&) { return Reply::json(stored); });
  tb.on("POST", "/session/start", Reply::json({{"session_id", 77}}));
  tb.on("GET", "/session/77", std::vector<Reply>{Reply::json({{"status", "provisionando"}}),
                                                   Reply::json({{"status", "pronto"}, {"rosto_url", face.base_url()},
                                                                {"voz_url", voice.base_url()}, {"creditos", 5}})});
  tb.on("POST", "/session/77/heartbeat", Reply::json({{"creditos", 4}}));
  tb.on("POST", "/session/77/stop", Reply::json({{"creditos_restantes", 3}}));

  Constants c;
  c.BACKEND = tb.base_url();
  c.KEYFILE = dir / ".velmora_key";
  c.CA_FILE = test::TestCa::shared().ca_file();
  c.VCAM = platform::virtual_camera_facility({platform::VirtualCameraChoice::Kind::y4m, dir / "camera.y4m"});
  c.TEM_VCAM = c.VCAM->probe().has_value();
  c.WEBCAM.kind = platform::WebcamSource::Kind::test_pattern;
  EngineHooks hooks;
  hooks.listar_cameras = nullptr;
  hooks.readiness_pause_s = [&](double, std::stop_token st) { return held.pause(st); };
  hooks.heartbeat_period = 50ms;
  Engine eng(c, hooks);

  std::atomic<H*> handler{nullptr};
  auto server = ControlServer::listen("127.0.0.1", 0, [&](HttpRequest& r) -> Handling { return handler.load()->handle(r); });
  ASSERT_TRUE(server) << server.error();
  auto port = (*server)->port();
  H h(eng, port, dir / "painel.html");
  handler = &h;
  auto post = [&](const std::string& path, const Json& body) {
    auto a = test::post(port, path, dump_ascii(body));
    return a ? Json::parse(a->body()) : Json();
  };
  auto status = [&] { return Json::parse(test::get(port, "/api/status")->body()); };

  EXPECT_EQ(post("/api/auth", {{"mode", "login"}, {"email", "eu@exemplo.com"}, {"senha", "segredo"}}),
            Json({{"ok", true}, {"email", "eu@exemplo.com"}, {"credits", 5}}));
  cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(30, 90, 180));
  std::vector<std::uint8_t> jpg;
  cv::imencode(".jpg", picture, jpg);
  const std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  EXPECT_EQ(post("/api/personas", {{"nome", "Eu"}, {"face_data", "data:image/jpeg;base64," + base64_of(jpg)},
                                   {"voice_data", base64_of(wav)}, {"sync_ms", 120}})["id"],
            "p9");

  EXPECT_EQ(post("/api/start", {{"persona_id", "p9"}, {"cam_i", 0}, {"mic_name", test::kMic}, {"mode", "gpu"}}),
            Json({{"ok", true}}));
  ASSERT_TRUE(held.wait_first());
  auto provisioning = status();
  EXPECT_EQ(provisioning["state"], "provisioning");
  // The wait's own clock runs: a loaded machine may be a second or more in.
  auto msg = provisioning["msg"].get<std::string>();
  EXPECT_TRUE(msg.starts_with("preparando sua GPU... 0m") && msg.ends_with("s (1ª vez ~10 min)")) << msg;
  held.release();

  // Live: heartbeats reach the backend, and the answer of the first is in.
  ASSERT_TRUE(wait_requests(tb, "POST", "/session/77/heartbeat", 2));
  auto live = status();
  EXPECT_EQ(live["state"], "live");
  EXPECT_EQ(live["mode"], "gpu");
  EXPECT_EQ(live["credits"], 4);
  EXPECT_NE(live["timer"], "");
  EXPECT_EQ(eng.media_workers_running(), 9u);
  EXPECT_EQ(eng.controls().video_delay_ms(), 120);
  ASSERT_TRUE(face.wait_uploads(1));
  ASSERT_TRUE(voice.wait_uploads(1));

  // The voice: a loud block at the microphone comes out at the cable.
  const std::vector<float> loud(test::kBlock, 0.25f);
  g_home->mic().give(loud);
  g_home->mic().give(loud);
  const std::size_t margin = playout_margin_samples(16000);
  ASSERT_TRUE(g_home->cable().wait_samples(margin + test::kBlock));
  auto played = g_home->cable().samples();
  EXPECT_EQ(played.front(), 0.0f) << "the player's margin of silence comes first";
  EXPECT_NEAR(played[margin], 0.25f, 1e-3) << "through the voice service and back";
  EXPECT_TRUE(voice.wait_received(1));

  // The picture: frames through the face service into the virtual camera,
  // and the preview.
  ASSERT_TRUE(face.wait_received(10));
  std::optional<test::Answer> preview;
  for (std::size_t n = 11; n < 200; ++n) {
    preview = test::get(port, "/api/preview.jpg");
    if (preview && preview->result_int() == 200) break;
    ASSERT_TRUE(face.wait_received(n));
  }
  ASSERT_TRUE(preview && preview->result_int() == 200);
  EXPECT_EQ(cv::imdecode(std::vector<std::uint8_t>(preview->body().begin(), preview->body().end()), cv::IMREAD_COLOR).size(),
            cv::Size(320, 240));
  EXPECT_GT(std::filesystem::file_size(dir / "camera.y4m"), 640u * 480u * 3 / 2);

  // Where the time goes, path by path: a fresh block at the cable, so that
  // both paths have figures of the last seconds.
  std::size_t heard = g_home->cable().samples().size();
  g_home->mic().give(loud);
  ASSERT_TRUE(g_home->cable().wait_samples(heard + test::kBlock));
  auto timed = status();
  const Json& video = timed["etapas"]["video"];
  const Json& voz = timed["etapas"]["voz"];
  EXPECT_GE(video["atraso"].get<int>(), 120) << "every frame waits the video delay in force: " << dump_ascii(timed);
  for (const char* stage : {"captura", "servico", "decodificacao", "atraso", "saida"})
    EXPECT_GE(video["total"].get<int>(), video[stage].get<int>()) << stage;
  EXPECT_GE(voz["bloco"].get<int>(), 500) << "half a second of sound before it is sent: " << dump_ascii(timed);
  for (const char* stage : {"bloco", "servico", "atraso", "saida"}) EXPECT_GE(voz["total"].get<int>(), voz[stage].get<int>()) << stage;
  EXPECT_EQ(timed["etapas"]["diferenca"], voz["total"].get<int>() - video["total"].get<int>());

  // Automatic sync moves the video delay toward the voice, a frame interval
  // a second at most; a delay set by hand switches it off.
  EXPECT_EQ(post("/api/sync_auto", {{"on", true}}), Json({{"ok", true}}));
  EXPECT_EQ(status()["sincronia_auto"], true);
  for (std::size_t n = face.received_count() + 1; status()["atraso_video"] == 120 && n < 2000; ++n) {
    if (n % 15 == 0) g_home->mic().give(loud);  // the voice's figures stay fresh
    ASSERT_TRUE(face.wait_received(n));
  }
  EXPECT_GT(status()["atraso_video"].get<int>(), 120) << "the voice comes half a second later: the picture waits";
  EXPECT_EQ(post("/api/sync", {{"video", 80}, {"voz", 0}}), Json({{"ok", true}}));
  EXPECT_EQ(status()["sincronia_auto"], false);
  EXPECT_EQ(status()["atraso_video"], 80);

  // The stop.
  EXPECT_EQ(post("/api/stop", Json::object()), Json({{"ok", true}, {"credits", 3}}));
  auto stopped = status();
  EXPECT_EQ(stopped["state"], "idle");
  EXPECT_EQ(stopped["msg"], "sessão encerrada · GPU liberada");
  g_home->mic().give(loud);  // the capture waits for a block before it sees the stop
  g_home->mic().give(loud);
  EXPECT_TRUE(eng.wait_media_workers_ended(20s));
  EXPECT_EQ(face.streams_open(), 0u);
  EXPECT_TRUE(voice.wait_streams_open(0));
  EXPECT_EQ(count(tb, "POST", "/session/77/stop"), 1u);

  // The backend ends the next session: credits used up.
  tb.on("POST", "/session/77/heartbeat", Reply::json({{"ended", true}, {"creditos", 0}}));
  tb.on("POST", "/session/77/stop", Reply::json({{"creditos_restantes", 0}}));
  EXPECT_EQ(post("/api/start", {{"persona_id", "p9"}, {"mic_name", test::kMic}, {"mode", "voz"}}), Json({{"ok", true}}));
  ASSERT_TRUE(wait_requests(tb, "POST", "/session/77/stop", 2));
  ASSERT_TRUE(eng.settle(20s));
  auto ended = status();
  EXPECT_EQ(ended["state"], "idle");
  EXPECT_EQ(ended["msg"], "sessão encerrada · GPU liberada");
  EXPECT_EQ(ended["credits"], 0);
  g_home->mic().give(loud);
  g_home->mic().give(loud);
  EXPECT_TRUE(eng.wait_media_workers_ended(20s));
  (*server)->stop();
}

}  // namespace
}  // namespace velmora
