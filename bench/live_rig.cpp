/*
 * Runs the real program against a demo backend, both as child processes in a scratch home, and
 * drives it over its HTTP API. rig_main starts the demo and prepares the program's environment,
 * then hands the rig to the benchmark. The benchmark calls start_app first, then
 * sign_up_with_persona, whose persona id start_session needs, then pairs of start_session and
 * stop_session, and stop_app last. Meanwhile a thread feeds a steady tone into the pipe that
 * stands for the microphone.
 */
#include "live_rig.h"

#include <cmath>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <mutex>
#include <numbers>
#include <sstream>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <opencv2/imgcodecs.hpp>

#include "engine/audio_pipes.h"
#include "support/audio_home.h"
#include "support/base64.h"
#include "support/http_client.h"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kMic = "Microfone do banco";
constexpr int kBlockSamples = 8000;  // the capture's half second at 16,000 samples per second
constexpr auto kBlockPeriod = 500ms;
constexpr auto kDemoStartWait = 30s;
constexpr auto kProcessEndWait = 20s;  // after SIGTERM, of the demo and of the program
constexpr auto kAppStartWait = 20s;
constexpr auto kSessionChangeWait = 30s;
constexpr auto kStatusPoll = 20ms;

// Port 0 lets the kernel pick. The acceptor closes on return, which leaves the port for the
// program to bind.
std::uint16_t free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The HTTP status is not judged here: a refusal with a JSON body comes back as a value, so callers
// must look at its fields.
Result<Json> json_of(const std::optional<test::Answer>& a, const std::string& what) {
  if (!a) return Result<Json>::fail(what + ": no answer");
  auto body = parse_json(a->body());
  if (!body) return Result<Json>::fail(what + ": " + std::to_string(a->result_int()) + " " + a->body());
  return body;
}

}  // namespace

// The feeder uses fd_ as soon as it runs, so fd_ has to be initialised before it.
PacedMicrophone::PacedMicrophone(const std::filesystem::path& pipe)
    : fd_(test::open_pipe(pipe)), feeder_([this](std::stop_token stop) { feed(stop); }) {}

// The thread is joined before the descriptor closes; otherwise it could write to a closed or
// reused one.
PacedMicrophone::~PacedMicrophone() {
  feeder_.request_stop();
  feeder_.join();
  ::close(fd_);
}

void PacedMicrophone::feed(std::stop_token stop) {
  std::vector<float> block(kBlockSamples);
  // Nothing else takes this mutex or notifies: they give a sleep that request_stop can cut short.
  std::mutex m;
  std::condition_variable_any tick;
  std::unique_lock g(m);
  for (long n = 0; !stop.stop_requested(); ++n) {
    int queued = 0;
    // FIONREAD tells how many bytes wait unread. A block is 32,000 bytes, so with no reader two
    // whole blocks queue up and at 64,000 the feeder skips its turn, which bounds how old the
    // sound can get.
    if (::ioctl(fd_, FIONREAD, &queued) == 0 && queued < 2 * kBlockSamples * static_cast<int>(sizeof(float))) {
      // 220 Hz makes 110 whole cycles in a block, so the tone joins smoothly even after a skipped
      // one.
      for (int i = 0; i < kBlockSamples; ++i)
        block[static_cast<std::size_t>(i)] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 *
                                                                               static_cast<double>(n * kBlockSamples + i) / 16000));
      (void)!::write(fd_, block.data(), block.size() * sizeof(float));
    }
    tick.wait_for(g, stop, kBlockPeriod, [] { return false; });
  }
}

LiveRig::LiveRig() : mic_(dir_ / "mic.pipe") {
  // ALSA's default device records silence and discards playback. The device named kMic reads the
  // pipe that mic_ feeds, and start_session asks for it by that same name.
  const std::string nowhere = test::alsa_player("/dev/null");
  dir_.write(".asoundrc", "pcm.!default { type asym capture.pcm \"null\" playback.pcm " + nowhere + " }\n"
                          "pcm.\"" + std::string(kMic) + "\" " + test::alsa_recorder(dir_ / "mic.pipe") + "\n"
                          "pcm.\"CABLE Input (banco)\" " + nowhere + "\n");
}

// The program goes before the backend it talks to. After an earlier stop_app, app_ is empty and
// that step is skipped.
LiveRig::~LiveRig() {
  if (app_) (void)stop_app();
  if (demo_) {
    demo_->signal(SIGTERM);
    demo_->wait(kProcessEndWait);
  }
}

Result<std::unique_ptr<LiveRig>> LiveRig::start() {
  using R = Result<std::unique_ptr<LiveRig>>;
  std::unique_ptr<LiveRig> rig(new LiveRig());
  // The demo prints its ready line on stdout; the rig reads stderr.
  rig->demo_ = std::make_unique<test::Process>(
      "/bin/sh",
      std::vector<std::string>{"-c", "exec \"$0\" \"$@\" 1>&2", VELMORA_DEMO_BINARY, "--data",
                               (rig->dir_ / "demo").string(), "--port", "0", "--provisioning-s", "0.2",
                               "--initial-credits", "1000000"},
      test::base_environment());
  std::string url, ca;
  while (auto line = rig->demo_->stderr_line(kDemoStartWait)) {
    std::istringstream words(*line);
    std::string name, ready;
    words >> name >> ready >> url >> ca;
    if (ready == "ready") break;
  }
  if (url.empty()) return R::fail("the demo backend did not start");

  // Chosen once, so every start_app reuses the same port and environment.
  rig->port_ = free_port();
  auto& env = rig->app_env_;
  env = test::base_environment();
  // ALSA looks for .asoundrc in HOME, which is how the program finds the devices the constructor
  // wrote.
  env["HOME"] = rig->dir_.path().string();
  env["XDG_CACHE_HOME"] = (rig->dir_ / "cache").string();
  env["VELMORA_PORT"] = std::to_string(rig->port_);
  env["VELMORA_BACKEND"] = url;
  env["VELMORA_CA_FILE"] = ca;
  env["VELMORA_WINDOW"] = "none";
  env["VELMORA_WEBCAM"] = "test-pattern";
  env["VELMORA_VCAM"] = "y4m:" + (rig->dir_ / "camera.y4m").string();
  return R::ok(std::move(rig));
}

// The time runs from before the process is created to the first 200 answer, polling included.
Result<std::chrono::duration<double, std::milli>> LiveRig::start_app() {
  using R = Result<std::chrono::duration<double, std::milli>>;
  auto started = Clock::now();
  app_ = std::make_unique<test::Process>(VELMORA_BINARY, std::vector<std::string>{}, app_env_);
  while (Clock::now() - started < kAppStartWait) {
    try {
      if (auto a = test::get(port_, "/api/status"); a && a->result_int() == 200) return R::ok(Clock::now() - started);
    } catch (const std::exception&) {
      // Not listening yet.
    }
    // This wait is also the pause between polls, and it spots an early exit without sitting out
    // the full deadline.
    if (app_->wait(1ms)) return R::fail("the program ended at start-up: " + app_->stderr_line(0ms).value_or(""));
  }
  return R::fail("the program did not answer within " + std::to_string(kAppStartWait.count()) + " s");
}

// Needs a started program. app_ is emptied at once, so even a failed stop is not tried again by
// the destructor.
Result<Done> LiveRig::stop_app() {
  auto app = std::move(app_);
  app->signal(SIGTERM);
  auto status = app->wait(kProcessEndWait);
  if (!status)
    return Result<Done>::fail("the program did not end within " + std::to_string(kProcessEndWait.count()) +
                              " s of SIGTERM");
  if (*status != 0) return Result<Done>::fail("the program ended with status " + std::to_string(*status));
  return Result<Done>::ok({});
}

Result<Json> LiveRig::get(const std::string& path) { return json_of(test::get(port_, path), "GET " + path); }

Result<Json> LiveRig::post(const std::string& path, const Json& body) {
  return json_of(test::post(port_, path, dump_ascii(body)), "POST " + path);
}

Result<Done> LiveRig::sign_up_with_persona() {
  using R = Result<Done>;
  auto reg = post("/api/auth", {{"mode", "registrar"}, {"email", "banco@exemplo.com"}, {"senha", "uma senha"}});
  if (!reg || (*reg)["ok"] != true) return R::fail("registration failed: " + (reg ? reg->dump() : reg.error()));
  std::vector<std::uint8_t> face;
  cv::imencode(".jpg", cv::Mat(300, 300, CV_8UC3, cv::Scalar(40, 120, 220)), face);
  // A bare RIFF/WAVE header with no samples.
  const std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  auto saved = post("/api/personas", {{"nome", "Banco"}, {"face_data", "data:image/jpeg;base64," + test::base64_of(face)},
                                      {"voice_data", test::base64_of(wav)}, {"sync_ms", 0}});
  if (!saved || !saved->contains("id")) return R::fail("the persona was not saved: " + (saved ? saved->dump() : saved.error()));
  persona_id_ = (*saved)["id"];
  return R::ok({});
}

// The other processes keep their own time: their status is asked until it
// says so.
Result<Done> LiveRig::wait_status(const std::function<bool(const Json&)>& holds, const std::string& what,
                                  std::chrono::seconds deadline) {
  // A failed request does not end the wait; the last status read goes into the error message.
  auto until = Clock::now() + deadline;
  Json last;
  while (Clock::now() < until) {
    if (auto s = get("/api/status")) {
      last = *s;
      if (holds(*s)) return Result<Done>::ok({});
    }
    std::this_thread::sleep_for(kStatusPoll);
  }
  return Result<Done>::fail(what + " not within " + std::to_string(deadline.count()) + " s: " + last.dump());
}

Result<Done> LiveRig::start_session() {
  auto started = post("/api/start", {{"persona_id", persona_id_}, {"cam_i", 0}, {"mic_name", kMic}, {"mode", "gpu"}});
  if (!started || (*started)["ok"] != true)
    return Result<Done>::fail("the start was refused: " + (started ? started->dump() : started.error()));
  // Two waits, since the live state alone does not show that frames flow. Each has its own 30 s.
  // The is_number test comes first because get<double> throws on a null.
  auto live = wait_status([](const Json& s) { return s["state"] == "live"; }, "live", kSessionChangeWait);
  if (!live) return live;
  return wait_status([](const Json& s) { return s["fps"].is_number() && s["fps"].get<double>() > 0; },
                     "pictures at the virtual camera", kSessionChangeWait);
}

Result<Done> LiveRig::stop_session() {
  auto stopped = post("/api/stop", Json::object());
  if (!stopped || (*stopped)["ok"] != true)
    return Result<Done>::fail("the stop failed: " + (stopped ? stopped->dump() : stopped.error()));
  auto idle = wait_status([](const Json& s) { return s["state"] == "idle"; }, "idle", kSessionChangeWait);
  // The recording is removed after the wait, whether or not idle was reached, so that video does
  // not pile up over sessions.
  std::error_code ignored;
  std::filesystem::remove(dir_ / "camera.y4m", ignored);
  return idle;
}

// Returns 0 when the rows were measured and any requested file was written; a missed target does
// not change the exit code. The rig lives to the end of this function, so early returns also stop
// its processes.
int rig_main(const char* name, int argc, char** argv, const std::function<Result<std::vector<Row>>(LiveRig&)>& measure) {
  auto fail = [name](const std::string& why) {
    std::cerr << name << ": " << why << "\n";
    return 1;
  };
  auto out = take_out_flag(argc, argv);
  if (argc != 1) return fail(std::string("usage: ") + name + " [--out RESULTS.json]");
  auto rig = LiveRig::start();
  if (!rig) return fail(rig.error());
  auto rows = measure(**rig);
  if (!rows) return fail(rows.error());
  return report(*rows, out) ? 0 : 1;
}

}  // namespace velmora::bench
