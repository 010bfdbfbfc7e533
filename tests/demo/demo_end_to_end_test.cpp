// The whole job between two real processes: the program, run as a user runs
// it, against the demo backend. Sound goes through ALSA devices of a
// temporary home behind named pipes, pictures into a y4m virtual camera.

#include <csignal>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/json.h"
#include "engine/audio_pipes.h"
#include "support/base64.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMic = "Microfone de teste";
constexpr const char* kCable = "CABLE Input (teste)";
constexpr double kShiftSemitones = 4;

std::uint16_t free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Repeats `probe` until it holds or the deadline passes: the other processes
// keep their own time, and nothing in them can be waited on from here.
template <class F>
bool eventually(F probe, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return probe();
}

// The main frequency of a sound, from the upward zero crossings of its
// stretches that are not silent.
double frequency_hz(const std::vector<float>& s) {
  std::size_t crossings = 0, sounding = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (std::fabs(s[i]) > 0.01f) ++sounding;
    if (s[i - 1] < 0 && s[i] >= 0 && std::fabs(s[i] - s[i - 1]) > 0.01f) ++crossings;
  }
  return sounding ? static_cast<double>(crossings) * 16000.0 / static_cast<double>(sounding) : 0;
}

// The last whole frame of a y4m file of 640 by 480 pictures, in BGR.
cv::Mat last_frame(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string all = s.str();
  auto header_end = all.find('\n');
  const std::size_t frame = 6 + 640 * 480 * 3 / 2;
  if (header_end == std::string::npos || all.size() < header_end + 1 + frame) return {};
  std::size_t frames = (all.size() - header_end - 1) / frame;
  const char* start = all.data() + header_end + 1 + (frames - 1) * frame + 6;
  cv::Mat i420(480 * 3 / 2, 640, CV_8UC1, const_cast<char*>(start));
  cv::Mat bgr;
  cv::cvtColor(i420, bgr, cv::COLOR_YUV2BGR_I420);
  return bgr;
}

// Entries of a folder of /proc: a process's threads or its open files.
std::size_t entries(const std::filesystem::path& dir) {
  auto it = std::filesystem::directory_iterator(dir);
  return static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

class EndToEnd : public testing::Test {
 protected:
  EndToEnd() : mic_(dir_ / "mic.pipe"), cable_(dir_ / "cable.pipe"), speaker_(dir_ / "speaker.pipe") {
    auto recorder = [&](const char* pipe) {
      return "{ type file slave.pcm \"null\" file \"/dev/null\" infile \"" + (dir_ / pipe).string() + "\" format raw }";
    };
    auto player = [&](const char* pipe) {
      return "{ type file slave.pcm \"null\" file \"" + (dir_ / pipe).string() + "\" format raw }";
    };
    std::ofstream(dir_ / ".asoundrc") << "pcm.!default { type asym capture.pcm \"null\" playback.pcm "
                                      << player("speaker.pipe") << " }\n"
                                      << "pcm.\"" << kMic << "\" " << recorder("mic.pipe") << "\n"
                                      << "pcm.\"" << kCable << "\" " << player("cable.pipe") << "\n";
  }

  void start_demo(double initial_credits) {
    // The ready line goes to stdout; the test reads the child's stderr.
    demo_ = std::make_unique<test::Process>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec \"$0\" \"$@\" 1>&2", VELMORA_DEMO_BINARY, "--data", (dir_ / "demo").string(),
                                 "--port", "0", "--provisioning-s", "0.2", "--credits-per-s", "1", "--initial-credits",
                                 std::to_string(initial_credits), "--pitch-semitones", std::to_string(kShiftSemitones)},
        test::base_environment());
    while (auto line = demo_->stderr_line(20s)) {
      std::istringstream words(*line);
      std::string name, ready;
      words >> name >> ready >> url_ >> ca_;
      if (ready == "ready") return;
    }
    FAIL() << "the demo backend did not start";
  }

  // `webcam` empty: the camera chosen in the control panel.
  void start_app(const std::string& binary = VELMORA_BINARY, const std::string& webcam = "test-pattern") {
    port_ = free_port();
    auto env = test::base_environment();
    env["HOME"] = dir_.path().string();
    env["XDG_CACHE_HOME"] = (dir_ / "cache").string();
    env["VELMORA_PORT"] = std::to_string(port_);
    env["VELMORA_BACKEND"] = url_;
    env["VELMORA_CA_FILE"] = ca_;
    env["VELMORA_WINDOW"] = "none";
    if (!webcam.empty()) env["VELMORA_WEBCAM"] = webcam;
    env["VELMORA_VCAM"] = "y4m:" + (dir_ / "camera.y4m").string();
    app_ = std::make_unique<test::Process>(binary, std::vector<std::string>{}, env);
    while (auto line = app_->stderr_line(20s))
      if (line->find("painel de controle em") != std::string::npos) return;
    FAIL() << "the program did not start serving";
  }

  void stop_both() {
    // A capture of an ended session may still wait on the microphone, which
    // a real one would feed: one more block lets it see the end.
    mic_.give(std::vector<float>(8000, 0.0f));
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(20s), 0);
    demo_->signal(SIGTERM);
    EXPECT_EQ(demo_->wait(20s), 0);
  }

  Json post(const std::string& path, const Json& body) {
    auto a = test::post(port_, path, dump_ascii(body));
    return a ? Json::parse(a->body(), nullptr, false) : Json();
  }
  Json get(const std::string& path) {
    auto a = test::get(port_, path);
    return a ? Json::parse(a->body(), nullptr, false) : Json();
  }
  Json status() { return get("/api/status"); }

  // Registers an account and saves a persona with a face and a voice, so a
  // "gpu" session runs every worker; gives the saved persona.
  Json register_with_persona() {
    EXPECT_EQ(post("/api/auth", {{"mode", "registrar"}, {"email", "eu@exemplo.com"}, {"senha", "s"}})["ok"], true);
    std::vector<std::uint8_t> face;
    cv::imencode(".jpg", cv::Mat(64, 64, CV_8UC3, cv::Scalar(40, 120, 220)), face);
    const std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    return post("/api/personas", {{"nome", "P"}, {"face_data", test::base64_of(face)},
                                  {"voice_data", test::base64_of(wav)}});
  }

  std::pair<std::size_t, std::size_t> threads_and_files() const {
    auto proc = std::filesystem::path("/proc") / std::to_string(app_->pid());
    return {entries(proc / "task"), entries(proc / "fd")};
  }

  test::ScratchDir dir_;
  test::MicPipe mic_;
  test::SpeakerPipe cable_, speaker_;
  std::unique_ptr<test::Process> demo_, app_;
  std::string url_, ca_;
  std::uint16_t port_ = 0;
};

TEST_F(EndToEnd, RegisterPersonaLiveSessionCreditsRunOutAndARestartKeepsTheAccount) {
  // Enough credits for the checks while live, few enough to run out soon.
  ASSERT_NO_FATAL_FAILURE(start_demo(12));
  ASSERT_NO_FATAL_FAILURE(start_app());

  const Json conta = {{"email", "eu@exemplo.com"}, {"senha", "uma senha"}};
  auto reg = post("/api/auth", {{"mode", "registrar"}, {"email", conta["email"]}, {"senha", conta["senha"]}});
  EXPECT_EQ(reg["ok"], true) << reg.dump();
  EXPECT_EQ(post("/api/logout", Json::object())["ok"], true);
  auto login = post("/api/auth", {{"mode", "login"}, {"email", conta["email"]}, {"senha", conta["senha"]}});
  ASSERT_EQ(login["ok"], true) << login.dump();

  // An orange face, unlike any colour of the test pattern's bars.
  const cv::Vec3b orange(40, 120, 220);
  std::vector<std::uint8_t> face;
  cv::imencode(".jpg", cv::Mat(300, 300, CV_8UC3, cv::Scalar(orange)), face);
  const std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  auto saved = post("/api/personas", {{"nome", "Laranja"}, {"face_data", "data:image/jpeg;base64," + test::base64_of(face)},
                                      {"voice_data", test::base64_of(wav)}, {"sync_ms", 0}});
  ASSERT_TRUE(saved.contains("id")) << saved.dump();

  auto started = post("/api/start", {{"persona_id", saved["id"]}, {"cam_i", 0}, {"mic_name", kMic}, {"mode", "gpu"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_TRUE(eventually([&] { return status()["state"] == "live"; }, 20s)) << status().dump();
  EXPECT_EQ(status()["mode"], "gpu");

  // Transformed frames reach the virtual camera: the persona's face shows.
  ASSERT_TRUE(eventually(
      [&] {
        cv::Mat f = last_frame(dir_ / "camera.y4m");
        return !f.empty() && cv::norm(cv::Vec3d(f.at<cv::Vec3b>(370, 530)) - cv::Vec3d(orange)) < 50;
      },
      10s))
      << "no frame with the reference in it";

  // Transformed sound reaches the cable: a tone comes out higher.
  const double tone_hz = 220;
  for (int block = 0; block < 8; ++block) {
    std::vector<float> pcm(8000);
    for (std::size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * tone_hz * static_cast<double>(block * 8000 + i) / 16000));
    mic_.give(pcm);
  }
  ASSERT_TRUE(cable_.wait_played([&](const std::vector<float>& s) {
    return frequency_hz(s) > 0 && std::count_if(s.begin(), s.end(), [](float x) { return std::fabs(x) > 0.01f; }) > 16000;
  })) << "too little sound at the cable";
  EXPECT_NEAR(frequency_hz(cable_.samples()), tone_hz * std::pow(2.0, kShiftSemitones / 12), 20);

  // The credits run out; the backend ends the session at the next heartbeat.
  ASSERT_TRUE(eventually([&] { return status()["state"] == "idle"; }, 60s)) << status().dump();
  EXPECT_EQ(get("/api/me")["credits"], 0) << get("/api/me").dump();
  ASSERT_EQ(post("/api/start", {{"persona_id", saved["id"]}, {"mode", "gpu"}})["ok"], true);
  EXPECT_TRUE(eventually([&] { return status()["msg"].get<std::string>().find("sem creditos") != std::string::npos; }, 10s))
      << status().dump();

  stop_both();
  ASSERT_NO_FATAL_FAILURE(start_demo(12));
  ASSERT_NO_FATAL_FAILURE(start_app());
  EXPECT_EQ(get("/api/me")["email"], conta["email"]) << "the key kept by the program still holds";
  auto personas = get("/api/personas");
  ASSERT_TRUE(personas.is_array() && personas.size() == 1) << personas.dump();
  EXPECT_EQ(personas[0]["nome"], "Laranja");
  stop_both();
}

// A stopped session leaves nothing running behind it: its workers, the
// streams' threads and descriptors and the devices' files all go, session
// after session.
TEST_F(EndToEnd, AStoppedSessionGivesBackItsThreadsAndFiles) {
  ASSERT_NO_FATAL_FAILURE(start_demo(1000));
  ASSERT_NO_FATAL_FAILURE(start_app());
  auto saved = register_with_persona();
  ASSERT_TRUE(saved.contains("id")) << saved.dump();

  const auto idle = threads_and_files();
  for (int session = 1; session <= 2; ++session) {
    auto started = post("/api/start", {{"persona_id", saved["id"]}, {"mic_name", kMic}, {"mode", "gpu"}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    ASSERT_TRUE(eventually([&] { return status()["state"] == "live" && status()["fps"].get<int>() > 0; }, 20s))
        << status().dump();
    mic_.give(std::vector<float>(8000, 0.1f));
    EXPECT_GT(threads_and_files().first, idle.first) << "the session's workers run";
    ASSERT_EQ(post("/api/stop", Json::object())["ok"], true);
    // The capture sees the stop once its block is read.
    mic_.give(std::vector<float>(8000, 0.0f));
    // Fewer will do: a request thread may have been ending when idle was
    // counted, and the backend client's kept-alive connection may have closed.
    EXPECT_TRUE(eventually(
        [&] {
          auto now = threads_and_files();
          return now.first <= idle.first && now.second <= idle.second;
        },
        20s))
        << "session " << session << ": idle " << idle.first << " threads, " << idle.second << " files; now "
        << threads_and_files().first << ", " << threads_and_files().second;
  }
  stop_both();
}

// The camera's capture is a module of its own, loaded when a session opens
// the camera: without it that session's start fails and says why, and the
// program goes on serving.
TEST_F(EndToEnd, WithoutTheCaptureModuleACameraSessionFailsClearlyAndTheProgramStaysUp) {
  auto bare = dir_ / "bare";
  std::filesystem::create_directories(bare);
  std::filesystem::copy_file(VELMORA_BINARY, bare / "velmora");
  ASSERT_NO_FATAL_FAILURE(start_demo(1000));
  ASSERT_NO_FATAL_FAILURE(start_app((bare / "velmora").string(), ""));
  auto saved = register_with_persona();
  ASSERT_TRUE(saved.contains("id")) << saved.dump();

  auto started = post("/api/start", {{"persona_id", saved["id"]}, {"cam_i", 0}, {"mic_name", kMic}, {"mode", "gpu"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string says = "módulo de captura não encontrado: " + (bare / "velmora-capture.so").string();
  EXPECT_TRUE(eventually(
      [&] {
        auto s = status();
        return s["state"] == "idle" && s["msg"].get<std::string>().find(says) != std::string::npos;
      },
      20s))
      << status().dump();
  EXPECT_EQ(get("/api/me")["email"], "eu@exemplo.com") << "the program still serves";
  stop_both();
}

}  // namespace
}  // namespace velmora
