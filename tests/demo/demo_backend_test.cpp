// The demo backend in this process, reached through the program's own
// backend client, uploads and streams over real HTTPS and WSS with the
// demo's own authority, its state in real SQLite in a temporary folder.

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/client_api.h"
#include "backend/login_exchange.h"
#include "demo/config.h"
#include "demo/service.h"
#include "engine/media_services.h"
#include "engine/ws_stream.h"
#include "support/scratch_dir.h"

namespace velmora::demo {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Repeats `probe` until it holds or the deadline passes: the server's own
// clock decides, and nothing in it can be waited on from here.
template <class F>
bool eventually(F probe, std::chrono::milliseconds deadline = 10s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return probe();
}

class DemoBackendTest : public ::testing::Test {
 protected:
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

  void start(Config c) {
    auto s = DemoService::start(c);
    ASSERT_TRUE(s) << s.error();
    service_ = std::move(*s);
  }
  void start() { start(config()); }

  backend::Transport transport() const { return {service_->ca_file(), 5.0}; }

  BackendOptions options() const {
    BackendOptions o;
    o.transport = transport();
    o.pacing.pause_s = [](double, std::stop_token stop) {
      std::this_thread::sleep_for(20ms);  // the readiness poll, shortened
      return !stop.stop_requested();
    };
    return o;
  }

  Result<backend::LoginAnswer> auth(bool login, const std::string& email, const std::string& senha) const {
    return backend::login_exchange(service_->base_url(), login, email, senha, transport());
  }

  // A client with a fresh account's key.
  SaaSClient registered(const std::string& email = "ana@example.com", const std::string& senha = "segredo 1") const {
    auto a = auth(false, email, senha);
    EXPECT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, 200) << a->body.dump();
    return SaaSClient(service_->base_url(), a->body.value("api_key", ""), options());
  }

  // A session of `client` that is ready, with its readiness record.
  std::pair<Json, Json> ready_session(const SaaSClient& client, const std::string& mode = "gpu") const {
    auto sid = client.iniciar_sessao("velmora", mode);
    EXPECT_TRUE(sid) << sid.error();
    auto ready = client.esperar_pronta(*sid, 30);
    EXPECT_TRUE(ready) << ready.error();
    return {*sid, *ready};
  }

  test::ScratchDir dir_;
  std::unique_ptr<DemoService> service_;
};

TEST_F(DemoBackendTest, RegistrationAndLoginGiveAKeyThatEveryKeyedExchangeNeeds) {
  start();
  auto reg = auth(false, "ana@example.com", "segredo 1");
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ(reg->status, 200);
  EXPECT_EQ(reg->body["email"], "ana@example.com");
  EXPECT_EQ(reg->body["creditos"], 100.0);
  EXPECT_FALSE(member_blank(reg->body, "api_key"));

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
    SaaSClient bad(service_->base_url(), key, options());
    EXPECT_FALSE(bad.saldo());
    EXPECT_FALSE(bad.iniciar_sessao());
    EXPECT_FALSE(bad.personas());
    EXPECT_FALSE(bad.persona(1));
    EXPECT_FALSE(bad.fal_token());
    EXPECT_FALSE(bad.status_sessao("x"));
    EXPECT_EQ(bad.heartbeat("x"), (Json{{"ok", false}, {"ended", true}}));
  }

  // Neither the password nor the key is kept as it is.
  std::string db = read_file(config().data_dir / "demo.sqlite3") + read_file(config().data_dir / "demo.sqlite3-wal");
  EXPECT_EQ(db.find("segredo 1"), std::string::npos);
  EXPECT_EQ(db.find(login->body["api_key"].get<std::string>()), std::string::npos);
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
  EXPECT_FALSE((*list)[0].contains("face_data")) << "the list stays light";

  auto full = ana.persona(pid);
  ASSERT_TRUE(full) << full.error();
  for (const char* member : {"nome", "face_data", "voice_data", "sync_ms"}) EXPECT_EQ((*full)[member], dados[member]) << member;

  EXPECT_EQ(bia.personas()->size(), 0u);
  EXPECT_FALSE(bia.persona(pid)) << "another account's persona";
  EXPECT_TRUE(bia.apagar_persona(pid));
  EXPECT_TRUE(ana.persona(pid)) << "deleted by another account";

  auto refused = ana.criar_persona(Json::array({1, 2}));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->contains("error")) << refused->dump();

  EXPECT_TRUE(ana.apagar_persona(pid));
  EXPECT_FALSE(ana.persona(pid));
  EXPECT_EQ(ana.personas()->size(), 0u);
}

TEST_F(DemoBackendTest, ASessionIsReadyAfterProvisioningWithItsServicesAndStopsWithTheBalance) {
  Config c = config();
  c.provisioning_s = 2;  // room for the first look, even on a loaded machine
  start(c);
  SaaSClient ana = registered();
  auto sid = ana.iniciar_sessao("velmora", "gpu");
  ASSERT_TRUE(sid) << sid.error();
  auto first = ana.status_sessao(*sid);
  ASSERT_TRUE(first) << first.error();
  EXPECT_NE((*first)["status"], "pronto") << "still provisioning";

  std::vector<std::int64_t> waited;
  auto ready = ana.esperar_pronta(*sid, 30, [&](std::int64_t s) { waited.push_back(s); });
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_FALSE(waited.empty());
  for (const char* url : {"rosto_url", "voz_url"})
    EXPECT_EQ((*ready)[url].get<std::string>().rfind("https://127.0.0.1:" + std::to_string(service_->port()) + "/", 0), 0u)
        << ready->dump();

  auto beat = ana.heartbeat(*sid);
  EXPECT_EQ(beat["ok"], true) << beat.dump();
  EXPECT_TRUE(member_blank(beat, "ended"));
  auto token = ana.fal_token();
  EXPECT_TRUE(token && token->is_string());

  auto stopped = ana.encerrar_sessao(*sid);
  ASSERT_TRUE(stopped) << stopped.error();
  double left = (*stopped)["creditos_restantes"].get<double>();
  EXPECT_LT(left, 100.0) << "ready time is charged";
  EXPECT_GT(left, 0.0);
  EXPECT_FALSE(member_blank(ana.heartbeat(*sid), "ended"));
  EXPECT_FALSE(ana.status_sessao(*sid)) << "an ended session is gone";
}

TEST_F(DemoBackendTest, CreditsRunOutWhileReadyThenTheHeartbeatSaysEndedAndAStartIsRefused) {
  Config c = config();
  c.initial_credits = 1;
  c.credits_per_s = 5;
  start(c);
  SaaSClient ana = registered();
  // Not waited ready: the credits may be gone before a poll sees it.
  auto sid = ana.iniciar_sessao();
  ASSERT_TRUE(sid) << sid.error();
  EXPECT_TRUE(eventually([&] { return !member_blank(ana.heartbeat(*sid), "ended"); }));
  EXPECT_EQ((*ana.saldo())["creditos"], 0.0);
  auto refused = ana.iniciar_sessao();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sem creditos — recarregue");
}

TEST_F(DemoBackendTest, ASessionWhoseHeartbeatsStopIsEnded) {
  Config c = config();
  c.heartbeat_timeout_s = 0.5;
  start(c);
  SaaSClient ana = registered();
  auto sid = ana.iniciar_sessao();
  ASSERT_TRUE(sid) << sid.error();
  EXPECT_TRUE(eventually([&] { return !ana.status_sessao(*sid); }));
  EXPECT_FALSE(member_blank(ana.heartbeat(*sid), "ended"));
}

TEST_F(DemoBackendTest, AccountsPersonasAndTheAuthoritySurviveARestart) {
  start();
  SaaSClient first = registered();
  ASSERT_TRUE(first.criar_persona({{"nome", "Fica"}}));
  std::string ca_before = read_file(service_->ca_file());
  service_.reset();

  start();
  EXPECT_EQ(read_file(service_->ca_file()), ca_before);
  struct stat st {};
  ASSERT_EQ(::stat((config().data_dir / "ca-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the authority's key is its owner's alone";
  SaaSClient again(service_->base_url(), first.key(), options());
  auto list = again.personas();
  ASSERT_TRUE(list) << list.error() << ": the key still holds";
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["nome"], "Fica");
  auto login = auth(true, "ana@example.com", "segredo 1");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
}

std::vector<std::uint8_t> jpeg_of(const cv::Mat& m) {
  std::vector<std::uint8_t> out;
  cv::imencode(".jpg", m, out, {cv::IMWRITE_JPEG_QUALITY, 90});
  return out;
}

// Distance between two colours, as the eye would roughly see it.
double distance(cv::Vec3b a, cv::Vec3b b) { return cv::norm(cv::Vec3d(a) - cv::Vec3d(b)); }

TEST_F(DemoBackendTest, TheFaceServiceAnswersEachFrameWithTheReferenceIn) {
  start();
  SaaSClient ana = registered();
  auto [sid, ready] = ready_session(ana);
  std::string face = ready["rosto_url"];
  const cv::Vec3b red(0, 0, 255), grey(128, 128, 128);
  auto reference = jpeg_of(cv::Mat(300, 300, CV_8UC3, cv::Scalar(red)));
  auto up = upload_reference(face, {"f.jpg", "image/jpeg", reference}, {"User-Agent", "Mozilla/5.0"}, service_->ca_file());
  ASSERT_TRUE(up) << up.error();

  StreamOptions so;
  so.ca_file = service_->ca_file();
  auto stream = open_stream(stream_url(face), so);
  ASSERT_TRUE(stream) << stream.error();
  // A smaller frame comes back at the virtual camera's size too.
  for (cv::Size size : {cv::Size(640, 480), cv::Size(320, 240)}) {
    ASSERT_TRUE((*stream)->send(jpeg_of(cv::Mat(size, CV_8UC3, cv::Scalar(grey)))));
    auto answer = (*stream)->receive();
    ASSERT_TRUE(answer) << answer.error();
    cv::Mat out = cv::imdecode(*answer, cv::IMREAD_COLOR);
    ASSERT_EQ(out.size(), cv::Size(640, 480));
    // No face in a plain frame: the reference shows in the corner.
    EXPECT_LT(distance(out.at<cv::Vec3b>(370, 530), red), 40) << out.at<cv::Vec3b>(370, 530);
    EXPECT_LT(distance(out.at<cv::Vec3b>(100, 100), grey), 20) << out.at<cv::Vec3b>(100, 100);
  }
  const std::vector<std::uint8_t> not_a_picture = {1, 2, 3};
  ASSERT_TRUE((*stream)->send(not_a_picture));
  auto empty = (*stream)->receive();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(ana.encerrar_sessao(sid));
  (void)(*stream)->send(jpeg_of(cv::Mat(480, 640, CV_8UC3, cv::Scalar(grey))));
  EXPECT_FALSE((*stream)->receive()) << "a stopped session's stream closes";
  // The client reports a refused upgrade only once its connect time-out has
  // passed, so a short one keeps this quick; the reason tells the two apart.
  so.connect_timeout = 1s;
  auto refused = open_stream(stream_url(face), so);
  ASSERT_FALSE(refused) << "a stopped session's stream opens no more";
  EXPECT_EQ(refused.error().find("tempo esgotado"), std::string::npos) << refused.error();
}

// The main frequency of 16-bit samples, from their upward zero crossings.
double frequency_hz(const std::vector<std::uint8_t>& pcm) {
  std::size_t n = pcm.size() / 2, crossings = 0;
  auto sample = [&](std::size_t i) { return static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)); };
  for (std::size_t i = 1; i < n; ++i)
    if (sample(i - 1) < 0 && sample(i) >= 0) ++crossings;
  return static_cast<double>(crossings) * 16000.0 / static_cast<double>(n);
}

TEST_F(DemoBackendTest, TheVoiceServiceShiftsThePitchBlockByBlock) {
  Config c = config();
  c.pitch_semitones = 5;
  start(c);
  SaaSClient ana = registered();
  auto [sid, ready] = ready_session(ana, "voz");
  std::string voice = ready["voz_url"];
  const std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F'};
  ASSERT_TRUE(upload_reference(voice, {"v.wav", "audio/wav", wav}, {"User-Agent", "Mozilla/5.0"}, service_->ca_file()));
  StreamOptions so;
  so.ca_file = service_->ca_file();
  auto stream = open_stream(stream_url(voice), so);
  ASSERT_TRUE(stream) << stream.error();

  const double tone_hz = 220;
  std::vector<std::uint8_t> out;
  for (int block = 0; block < 6; ++block) {
    std::vector<std::uint8_t> pcm(16000);
    for (int i = 0; i < 8000; ++i) {
      double t = (block * 8000 + i) / 16000.0;
      auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * tone_hz * t))));
      pcm[2 * i] = static_cast<std::uint8_t>(s & 0xff);
      pcm[2 * i + 1] = static_cast<std::uint8_t>(s >> 8);
    }
    ASSERT_TRUE((*stream)->send(pcm));
    auto answer = (*stream)->receive();  // one answer per block
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->size() % 2, 0u);
    out = *answer;
  }
  ASSERT_GE(out.size(), 8000u) << "the shifter has filled by now";
  EXPECT_NEAR(frequency_hz(out), tone_hz * std::pow(2.0, 5.0 / 12), 15);
}

TEST(DemoConfig, ReadsItsFlagsAndRefusesBadOnes) {
  auto ok = parse_config({"--data", "/tmp/x", "--port", "0", "--provisioning-s", "0.5", "--credits-per-s", "2",
                          "--heartbeat-timeout-s", "3", "--initial-credits", "7"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->port, 0);
  EXPECT_EQ(ok->provisioning_s, 0.5);
  EXPECT_EQ(ok->credits_per_s, 2);
  EXPECT_EQ(ok->heartbeat_timeout_s, 3);
  EXPECT_EQ(ok->initial_credits, 7);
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
