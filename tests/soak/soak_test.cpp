// The fault-injection soak: the engine and the control server in this
// process run live sessions against the test backend and the test face and
// voice services while faults are injected at random (the seed is printed,
// and VELMORA_SOAK_SEED replays it). VELMORA_SOAK_SECONDS sets how long it
// runs; hours are fine by hand.
//
// Throughout, pollers ask for "/api/status" and "/api/preview.jpg" and each
// answer must come within a second. After every stop, the threads, open
// descriptors and heap come back to their idle level, every device and stream
// is closed, and every session the backend started has been told to stop.
// The state and the message must say what runs.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "devices/alsa_home.h"
#include "engine/engine.h"
#include "shell/control_server.h"
#include "shell/handler.h"
#include "soak/faulty_devices.h"
#include "soak/process_figures.h"
#include "soak/soak_backend.h"
#include "support/base64.h"
#include "support/http_client.h"
#include "support/panel_server.h"
#include "support/scratch_dir.h"
#include "support/test_media_service.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HeartbeatFault;
using test::StopFault;
using test::StartFault;

constexpr const char* kStopped = "sessão encerrada · GPU liberada";
// A stop whose exchange with the backend failed says so instead, and so does
// the stop the client makes itself when the backend stays out of reach.
constexpr const char* kStoppedHere = "sessão encerrada aqui; o servidor não confirmou — a GPU será liberada por ele";
constexpr const char* kNoContactEnded = "sem contato com o servidor: sessão encerrada aqui";

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// What went wrong, kept for the end; the run goes on to find more.
class Violations {
 public:
  void add(const std::string& what) {
    std::lock_guard g(m_);
    ++count_;
    if (kept_.size() < 30) kept_.push_back(what);
    std::cerr << "soak: VIOLATION " << what << "\n";
  }
  std::size_t count() const {
    std::lock_guard g(m_);
    return count_;
  }
  std::string list() const {
    std::lock_guard g(m_);
    std::string s;
    for (const auto& k : kept_) s += "  " + k + "\n";
    return s;
  }

 private:
  mutable std::mutex m_;
  std::size_t count_ = 0;
  std::vector<std::string> kept_;
};

// The pollers stop at a checkpoint so that their own connections are not
// counted among what a stop must give back.
class PollerGate {
 public:
  explicit PollerGate(int pollers) : pollers_(pollers) {}
  // Called by a poller between two requests.
  void pass() {
    std::unique_lock g(m_);
    if (!closed_) return;
    ++parked_;
    cv_.notify_all();
    cv_.wait(g, [&] { return !closed_ || finished_; });
    --parked_;
  }
  bool close() {
    std::unique_lock g(m_);
    closed_ = true;
    return cv_.wait_for(g, 10s, [&] { return parked_ == pollers_; });
  }
  void open() {
    std::lock_guard g(m_);
    closed_ = false;
    cv_.notify_all();
  }
  void finish() {
    std::lock_guard g(m_);
    finished_ = true;
    cv_.notify_all();
  }
  bool finished() const {
    std::lock_guard g(m_);
    return finished_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  const int pollers_;
  int parked_ = 0;
  bool closed_ = false, finished_ = false;
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = static_cast<std::uint32_t>(env_number("VELMORA_SOAK_SEED", std::random_device{}()));
    seconds_ = env_number("VELMORA_SOAK_SECONDS", VELMORA_SOAK_DEFAULT_SECONDS);
    status_limit_ = std::chrono::milliseconds(env_number("VELMORA_SOAK_STATUS_LIMIT_MS", 1000));
    rng_.seed(seed_);
    std::cout << "soak: seed " << seed_ << ", " << seconds_ << " s (VELMORA_SOAK_SEED=" << seed_
              << " replays the faults)" << std::endl;
    RecordProperty("seed", std::to_string(seed_));

    home_ = std::make_unique<test::PortAudioHome<test::AlsaHome>>();
    ASSERT_TRUE(home_->audio_started()) << home_->audio_error();

    test::TestMediaService::Options quiet;
    quiet.keep_messages = false;
    face_ = std::make_unique<test::TestMediaService>(quiet);
    voice_ = std::make_unique<test::TestMediaService>(quiet);
    cv::Mat face(120, 160, CV_8UC3, cv::Scalar(40, 120, 200));
    cv::imencode(".jpg", face, jpg_);
    Json with_voice = {{"id", "p1"}, {"face_data", "data:image/jpeg;base64," + test::base64_of(jpg_)},
                       {"voice_data", test::base64_of({'R', 'I', 'F', 'F'})}, {"sync_ms", 40}};
    Json without_voice = {{"id", "p2"}, {"face_data", test::base64_of(jpg_)}};
    backend_ = std::make_unique<test::SoakBackend>(face_->base_url(), voice_->base_url(), with_voice, without_voice);

    Constants c;
    c.BACKEND = backend_->base_url();
    c.KEYFILE = dir_ / ".velmora_key";
    c.CA_FILE = test::TestCa::shared().ca_file();
    c.VCAM = std::make_shared<test::FaultyFacility>(devices_);
    c.TEM_VCAM = true;
    EngineHooks hooks;
    hooks.listar_cameras = nullptr;
    hooks.heartbeat_period = 150ms;
    // The readiness wait polls every 20 ms of real time, so that stops and
    // logouts meet sessions still being prepared.
    hooks.readiness_pause_s = [](double, std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock g(m);
      cv.wait_for(g, stop, 20ms, [] { return false; });
      return !stop.stop_requested();
    };
    hooks.open_webcam = [this](int) {
      return Result<std::shared_ptr<platform::Webcam>>::ok(std::make_shared<test::FaultyWebcam>(devices_));
    };
    eng_ = std::make_unique<Engine>(c, hooks);
    panel_ = std::make_unique<test::PanelServer>(*eng_, dir_ / "painel.html");
    port_ = panel_->port();
  }

  void TearDown() override {
    if (panel_) panel_->stop();
    if (eng_) {
      eng_->parar();
      eng_->settle(60s);
    }
    eng_.reset();
    backend_.reset();
  }

  // ---- Talking to the program ----
  std::optional<test::Answer> post(const std::string& path, const Json& body, std::chrono::milliseconds limit = 90s) {
    test::HttpConnection c(port_, limit);
    std::string text = dump_ascii(body);
    c.send_raw("POST " + path + " HTTP/1.1\r\nHost: " + test::host_of(port_) +
               "\r\nContent-Type: application/json\r\nOrigin: http://" + test::host_of(port_) +
               "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
    auto a = c.read();
    if (!a) violations_.add("no answer to POST " + path + " within " + std::to_string(limit.count()) + " ms");
    return a;
  }
  Json status() { return eng_->status(); }

  void login() {
    auto a = post("/api/auth", {{"mode", "login"}, {"email", "soak@example.com"}, {"senha", "x"}});
    if (a && Json::parse(a->body()).value("ok", false) != true) violations_.add("login refused: " + a->body());
  }
  // A start of a mode and persona drawn by the driver.
  struct StartPick {
    std::string mode, persona;
  };
  StartPick pick_start() {
    static const char* modes[] = {"gpu", "gpu", "api", "voz"};
    std::string mode = modes[rng_() % 4];
    return {mode, rng_() % 3 ? "p1" : "p2"};
  }
  void start() { start(pick_start()); }
  void start(const StartPick& p) {
    const std::string& mode = p.mode;
    const std::string& persona = p.persona;
    ++starts_;
    post("/api/start", {{"persona_id", persona}, {"mode", mode}, {"mic_name", test::kMic}, {"cam_i", 0}});
  }
  void stop() {
    ++stops_;
    auto a = post("/api/stop", Json::object());
    if (a && a->body().find("\"ok\": true") == std::string::npos) violations_.add("stop answered " + a->body());
  }
  void logout() {
    ++logouts_;
    post("/api/logout", Json::object());
  }

  // ---- The pollers ----
  void poll_loop(int n) {
    std::minstd_rand local(seed_ + n);
    while (!gate_.finished()) {
      std::this_thread::sleep_for(2ms);  // a busy page, not a flood
      gate_.pass();
      if (gate_.finished()) break;
      const bool preview = local() % 3 == 0;
      const std::string path = preview ? "/api/preview.jpg" : "/api/status";
      auto t0 = Clock::now();
      std::optional<test::Answer> a;
      try {
        test::HttpConnection c(port_, status_limit_);
        c.send_raw("GET " + path + " HTTP/1.1\r\nHost: " + test::host_of(port_) + "\r\n\r\n");
        a = c.read();
      } catch (const std::exception& e) {
        violations_.add(path + ": " + e.what());
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      ++polls_;
      long slowest = slowest_poll_ms_.load();
      while (ms > slowest && !slowest_poll_ms_.compare_exchange_weak(slowest, ms)) {
      }
      if (!a || ms > status_limit_.count()) {
        violations_.add(path + " did not answer within " + std::to_string(status_limit_.count()) + " ms");
        continue;
      }
      if (!preview) {
        Json s = Json::parse(a->body(), nullptr, false);
        std::string state = s.is_object() ? s.value("state", "") : "";
        if (state != "idle" && state != "provisioning" && state != "live") violations_.add("status said " + a->body());
        else if ((state == "live") != !s.value("timer", "").empty()) violations_.add("timer disagrees: " + a->body());
      } else if (a->result_int() != 200 && a->result_int() != 204) {
        violations_.add("preview answered " + std::to_string(a->result_int()));
      }
      // Now and then a picture from the page, as in mode "api".
      if (local() % 8 == 0) {
        // Decoded on a request thread of its own: it must answer, but it is
        // not the watchdog.
        test::HttpConnection c(port_, 10s);
        std::string body(jpg_.begin(), jpg_.end());
        c.send_raw("POST /api/vframe HTTP/1.1\r\nHost: " + test::host_of(port_) +
                   "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        if (!c.read()) violations_.add("/api/vframe did not answer");
      }
    }
  }

  // ---- Faults ----
  void inject_fault() {
    std::string what;
    switch (rng_() % 9) {
      case 0: {
        auto f = static_cast<HeartbeatFault>(rng_() % static_cast<int>(HeartbeatFault::count));
        // The one past the client's time-out holds a worker for 10 s: rarer.
        if (f == HeartbeatFault::past_timeout && rng_() % 4) f = HeartbeatFault::slow;
        backend_->heartbeat = f;
        what = test::name_of(f);
        break;
      }
      case 1: {
        auto f = static_cast<StopFault>(rng_() % static_cast<int>(StopFault::count));
        backend_->stop = f;
        what = test::name_of(f);
        break;
      }
      case 2: {
        auto f = static_cast<StartFault>(rng_() % static_cast<int>(StartFault::count));
        if (f != StartFault::none && rng_() % 2) f = StartFault::none;  // starts mostly get through
        backend_->start_fault = f;
        what = test::name_of(f);
        break;
      }
      case 3:
      case 4: {
        bool face = rng_() % 2;
        static const char* kinds[] = {"echo", "stalled", "closed", "empty answers", "garbage"};
        int k = static_cast<int>(rng_() % 5);
        (face ? face_ : voice_)->answer_with([k](const test::Bytes&) {
          switch (k) {
            case 1: return test::StreamAnswer::silence();
            case 2: return test::StreamAnswer::close();
            case 3: return test::StreamAnswer::empty();
            case 4: return test::StreamAnswer::with({0xff, 0x00, 0x13});
            default: return test::StreamAnswer::echo();
          }
        });
        what = std::string(face ? "face" : "voice") + " stream " + kinds[k];
        break;
      }
      case 5:
        devices_.webcam_fails = !devices_.webcam_fails;
        what = devices_.webcam_fails ? "webcam reads fail" : "webcam reads work";
        break;
      case 6:
        devices_.vcam_refuses = !devices_.vcam_refuses;
        what = devices_.vcam_refuses ? "virtual camera refuses frames" : "virtual camera takes frames";
        break;
      case 7:
        devices_.vcam_missing = rng_() % 4 == 0;
        what = devices_.vcam_missing ? "virtual camera does not open" : "virtual camera opens";
        break;
      default:
        eng_->set_monitor(Json(rng_() % 2 == 0));
        what = "monitor switched";
        break;
    }
    ++faults_[what];
    ++faults_total_;
    // The switches back to health are counted apart from the faults.
    for (const char* healthy : {"ok", "works", "opens", "takes", "echo", "monitor"})
      if (what.find(healthy) != std::string::npos) return;
    ++faults_put_;
  }

  // ---- Checks ----
  // After the provisioning has run its course, the state tells what runs.
  void check_truth(const char* after, bool stop_asked) {
    if (!eng_->settle(60s)) return violations_.add(std::string("provisioning never ended after ") + after);
    State s = eng_->session().status().state;
    if (s == State::provisioning) {
      return violations_.add(std::string("\"provisioning\" with no provisioning under way after ") + after + ", msg " +
                             eng_->session().status().msg);
    }
    if (s == State::live) {
      Mode m = eng_->session().mode();
      // Capture, two players and the heartbeat; the voice's receiver; the
      // video workers and, with a picture, the sync's steering.
      std::size_t expected = 4 + (eng_->session().voz_ativa() ? 1 : 0) + (m == Mode::gpu ? 4 : m == Mode::api ? 2 : 0);
      std::size_t running = eng_->media_workers_running();
      std::string msg = eng_->session().status().msg;
      // A worker that ends says so in the message before it ends.
      if (running < expected && msg.empty() && eng_->session().status().state == State::live)
        violations_.add("live with " + std::to_string(running) + " of " + std::to_string(expected) +
                        " workers and no message, after " + after);
      if (running > expected && eng_->session().status().state == State::live)
        violations_.add("live with " + std::to_string(running) + " workers, more than the mode's " +
                        std::to_string(expected) + ", after " + after);
    } else {
      ++idle_after_start_;
      std::string msg = eng_->session().status().msg;
      if (msg.empty()) violations_.add(std::string("idle with an empty message after ") + after);
      // With no stop asked for, only the backend may have ended the session.
      long id = backend_->last_session();
      if (!stop_asked && msg == kStopped && !backend_->ended_by_backend(id))
        violations_.add("session " + std::to_string(id) + " stopped though neither the user nor the backend ended it");
    }
  }

  // Everything of the stopped session is given back.
  void check_idle(const char* after, bool stopped) {
    ++checkpoints_;
    if (!eng_->settle(60s)) violations_.add(std::string("a stop or provisioning never ended after ") + after);
    if (!eng_->wait_media_workers_ended(20s)) violations_.add(std::string("media workers still run after ") + after);
    Json s = status();
    if (s["state"] != "idle") violations_.add(std::string("not idle after ") + after + ": " + dump_ascii(s));
    if (stopped && s["msg"] != kStopped && s["msg"] != kStoppedHere && s["msg"] != kNoContactEnded) violations_.add(std::string("after ") + after + " the message is " + dump_ascii(s["msg"]));
    if (auto open = backend_->open_sessions(); !open.empty())
      violations_.add(std::to_string(open.size()) + " backend session(s) left open after " + after + ", first " +
                      std::to_string(*open.begin()));

    if (!gate_.close()) violations_.add("a poller did not come to the checkpoint");
    backend_->server().forget_requests();
    test::ProcessFigures now;
    auto settled = [&] {
      now = test::process_figures();
      return now.threads <= idle_.threads && now.fds <= idle_.fds && face_->streams_open() == 0 &&
             voice_->streams_open() == 0 && devices_.webcams_open == 0 && devices_.vcams_open == 0;
    };
    auto until = Clock::now() + 5s;
    while (!settled() && Clock::now() < until) std::this_thread::sleep_for(10ms);  // nothing to wait on for these
    if (!settled()) {
      violations_.add(std::string("after ") + after + " not back to idle: " + now.describe() + " (idle " +
                      idle_.describe() + "), streams " + std::to_string(face_->streams_open()) + "+" +
                      std::to_string(voice_->streams_open()) + ", webcams " + std::to_string(devices_.webcams_open) +
                      ", virtual cameras " + std::to_string(devices_.vcams_open) + "; threads " + thread_names());
    }
    if (now.heap_bytes > idle_.heap_bytes) heap_growth_max_ = std::max(heap_growth_max_, now.heap_bytes - idle_.heap_bytes);
    if (now.heap_bytes > idle_.heap_bytes + (64u << 20))
      violations_.add(std::string("heap grew past its idle level by 64 MiB after ") + after + ": " + now.describe());
    last_ = now;
    gate_.open();
  }

  static std::string thread_names() {
    std::map<std::string, int> names;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      std::getline(comm, name);
      ++names[name];
    }
    std::string out;
    for (const auto& [name, n] : names) out += name + " x" + std::to_string(n) + ", ";
    return out;
  }

  // A few requests at once, from threads of their own.
  void race() {
    ++races_;
    int n = 2 + static_cast<int>(rng_() % 4);
    std::vector<std::pair<int, StartPick>> picks;
    for (int i = 0; i < n; ++i) picks.emplace_back(static_cast<int>(rng_() % 5), pick_start());
    std::vector<std::jthread> racers;
    for (const auto& p : picks) {
      racers.emplace_back([this, pick = p.first, how = p.second] {
        switch (pick) {
          case 0:
          case 1: start(how); break;
          case 2: stop(); break;
          case 3: logout(); break;
          default: login(); break;
        }
      });
    }
  }

  test::ScratchDir dir_;
  std::unique_ptr<test::PortAudioHome<test::AlsaHome>> home_;
  std::unique_ptr<test::TestMediaService> face_, voice_;
  std::unique_ptr<test::SoakBackend> backend_;
  test::DeviceFaults devices_;
  std::unique_ptr<Engine> eng_;
  std::unique_ptr<test::PanelServer> panel_;
  std::uint16_t port_ = 0;
  std::vector<std::uint8_t> jpg_;

  std::uint32_t seed_ = 0;
  long seconds_ = 0;
  std::chrono::milliseconds status_limit_{1000};
  std::minstd_rand rng_;  // the driver's own: only the driver thread and its racers' picks use it
  Violations violations_;
  PollerGate gate_{4};
  test::ProcessFigures idle_, last_;
  std::size_t heap_growth_max_ = 0;

  std::map<std::string, long> faults_;
  long faults_total_ = 0, faults_put_ = 0;
  std::atomic<long> starts_{0}, stops_{0}, logouts_{0}, polls_{0}, slowest_poll_ms_{0};
  long races_ = 0, checkpoints_ = 0, idle_after_start_ = 0;
};

TEST_F(Soak, ALiveSessionUnderRandomFaults) {
  std::vector<std::jthread> pollers;
  for (int i = 0; i < 4; ++i) pollers.emplace_back([this, i] { poll_loop(i); });
  login();
  // One clean session of each mode first, so that what is made once (thread
  // pools, libraries' state) is part of the idle level.
  for (const char* mode : {"gpu", "api", "voz"}) {
    post("/api/start", {{"persona_id", "p1"}, {"mode", mode}, {"mic_name", test::kMic}});
    eng_->settle(60s);
    ASSERT_EQ(status()["state"], "live") << mode << ": " << dump_ascii(status());
    ASSERT_TRUE(face_->wait_streams_open(std::string(mode) == "gpu" ? 1 : 0));
    std::this_thread::sleep_for(1s);  // the session runs a while
    post("/api/stop", Json::object());
    ASSERT_TRUE(eng_->wait_media_workers_ended(20s));
    ASSERT_TRUE(face_->wait_streams_open(0));
    ASSERT_TRUE(voice_->wait_streams_open(0));
  }
  ASSERT_TRUE(gate_.close());
  std::this_thread::sleep_for(300ms);  // lets the last connections wind down before the level is taken
  idle_ = test::process_figures();
  gate_.open();
  std::cout << "soak: idle level " << idle_.describe() << std::endl;

  const auto t_begin = Clock::now();
  const auto t_end = t_begin + std::chrono::seconds(seconds_);
  auto next_report = t_begin + 60s;
  while (Clock::now() < t_end && violations_.count() < 30) {
    int action = static_cast<int>(rng_() % 100);
    if (action < 30) {
      start();
      if (rng_() % 2) check_truth("a start", false);
    } else if (action < 48) {
      stop();
      check_idle("a stop", true);
    } else if (action < 54) {
      bool was_idle = eng_->session().status().state == State::idle && eng_->settle(0ms);
      logout();
      check_idle("a logout", !was_idle);
      login();
    } else if (action < 68) {
      race();
      check_truth("racing requests", true);
      stop();
      check_idle("racing requests and a stop", true);
      if (!eng_->account().client()) login();
    } else {
      inject_fault();
    }
    // The session runs a moment before the next action.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng_() % 400));
    if (Clock::now() > next_report) {
      next_report += 60s;
      std::cout << "soak: " << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t_begin).count()
                << " s, " << faults_total_ << " faults, " << starts_ << " starts, " << backend_->sessions_started()
                << " backend sessions, " << polls_ << " polls, last idle " << last_.describe() << std::endl;
    }
  }
  stop();
  check_idle("the end", true);
  gate_.finish();
  pollers.clear();
  auto ran_s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t_begin).count();

  std::cout << "soak: seed " << seed_ << ", ran " << ran_s << " s\n"
            << "soak: " << faults_put_ << " faults injected (" << faults_total_ << " switches, with those back to health), "
            << starts_ << " starts (" << backend_->sessions_started()
            << " backend sessions, " << idle_after_start_ << " ended idle), " << stops_ << " stops, " << logouts_
            << " logouts, " << races_ << " races, " << checkpoints_ << " idle checkpoints\n"
            << "soak: " << polls_ << " polls, slowest " << slowest_poll_ms_ << " ms; " << backend_->heartbeats()
            << " heartbeats (" << backend_->heartbeats_after_stop() << " after their session's stop); "
            << devices_.frames_shown << " frames shown; " << face_->received_count() << "+" << voice_->received_count()
            << " messages to the services\n"
            << "soak: idle level " << idle_.describe() << ", at the end " << last_.describe() << ", heap growth at most "
            << heap_growth_max_ / 1024 << " KiB\n";
  for (const auto& [what, n] : faults_) std::cout << "soak:   " << n << " x " << what << "\n";
  std::cout << std::flush;
  EXPECT_EQ(violations_.count(), 0u) << violations_.list();
}

}  // namespace
}  // namespace velmora
