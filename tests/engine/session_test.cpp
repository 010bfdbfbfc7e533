// A session from start to stop against the test backend, the test face and
// voice services over TLS, the test-pattern webcam, a y4m virtual camera and
// ALSA devices from a temporary home.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "devices/alsa_home.h"
#include "engine/datauri.h"
#include "engine/engine.h"
#include "shell/handler.h"
#include "support/base64.h"
#include "support/scratch_dir.h"
#include "support/test_backend.h"
#include "support/test_media_service.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Reply;

// One set of audio devices serves the whole test program: gtest calls SetUp before the first test
// and TearDown after the last. Creating the home in SetUp rather than in a constructor keeps that
// work out of static initialisation.
class AudioEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { home_ = std::make_unique<test::PortAudioHome<test::AlsaHome>>(); }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<test::PortAudioHome<test::AlsaHome>> home_;
};
// Environments must be registered before the tests run, and initialising a namespace-scope
// constant does that without a main of its own. gtest takes ownership of the object and deletes
// it.
const auto* const kAudio = ::testing::AddGlobalTestEnvironment(new AudioEnvironment);

using test::base64_of;

// The readiness wait's clock and pause: time passes only when the worker
// pauses, and a test may hold the worker in its pause.
class Pacing {
 public:
  // Tests and session threads read the clock while a pause may be moving it, hence the lock.
  double now() const {
    std::lock_guard g(m_);
    return now_s_;
  }
  // The pause is counted before it waits, so wait_pauses can return while a held worker is still
  // inside and the clock has not moved yet. The result is false when a stop was requested, which
  // tells the caller to give up instead of polling again.
  bool pause(double s, std::stop_token stop) {
    std::unique_lock g(m_);
    ++pauses_;
    changed_.notify_all();
    changed_.wait(g, stop, [&] { return !hold_; });  // a stop request wakes it too
    // With no step set, the clock moves by what was asked. After take(100), a pause of any length
    // moves it from 1000 to 1100.
    now_s_ += step_s_ > 0 ? step_s_ : s;
    return !stop.stop_requested();
  }
  // Each pause takes `s` seconds of the clock instead of what was asked.
  void take(double s) {
    std::lock_guard g(m_);
    // A step of 0 switches back to the durations that callers ask for.
    step_s_ = s;
  }
  // A pause already past its wait is not caught, so tests call this before the start whose first
  // pause they want to hold.
  void hold() {
    std::lock_guard g(m_);
    hold_ = true;
  }
  void release() {
    {
      // The inner block gives the mutex back before the notification, so a woken worker can take
      // it at once.
      std::lock_guard g(m_);
      hold_ = false;
    }
    changed_.notify_all();
  }
  // The count runs from construction and is not reset by release. The limit of 20 seconds is real
  // time, so a worker that does not pause fails the test instead of hanging it.
  bool wait_pauses(int n) {
    std::unique_lock g(m_);
    return changed_.wait_for(g, 20s, [&] { return pauses_ >= n; });
  }

 private:
  mutable std::mutex m_;
  // The plain std::condition_variable has no wait that takes a stop token, and pause depends on
  // one.
  std::condition_variable_any changed_;
  double now_s_ = 1000.0;
  double step_s_ = 0;
  int pauses_ = 0;
  bool hold_ = false;
};

// A virtual camera facility that refuses some names.
class PickyFacility : public platform::VirtualCameraFacility {
 public:
  PickyFacility(std::shared_ptr<platform::VirtualCameraFacility> real, std::string refused)
      : real_(std::move(real)), refused_(std::move(refused)) {}
  std::string name() const override { return real_->name(); }
  Result<Done> probe() const override { return real_->probe(); }
  // The name is noted before it is refused, so asked() also lists the attempts that failed, in
  // order. The inner block drops the lock before the real facility is called. The method is const,
  // which is why the list and its mutex are mutable.
  Result<std::shared_ptr<platform::VirtualCamera>> open(const std::string& device, int w, int h, int fps) const override {
    {
      std::lock_guard g(m_);
      asked_.push_back(device);
    }
    // A refused name of "*" turns down every device; any other text turns down only the device of
    // exactly that name.
    if (device == refused_ || refused_ == "*") return Result<std::shared_ptr<platform::VirtualCamera>>::fail(device + " indisponível");
    return real_->open(device, w, h, fps);
  }
  std::vector<std::string> asked() const {
    std::lock_guard g(m_);
    return asked_;
  }

 private:
  std::shared_ptr<platform::VirtualCameraFacility> real_;
  std::string refused_;
  mutable std::mutex m_;
  mutable std::vector<std::string> asked_;
};

// Each test gets its own backend, face and voice services, clock and directory. SetUp scripts a
// session that succeeds, and a test then replaces just the replies it is about, usually before it
// calls start.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    cv::Mat face(480, 640, CV_8UC3, cv::Scalar(40, 120, 200));
    cv::imencode(".jpg", face, face_jpg_);
    wav_ = {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V', 'E'};
    // The balances differ on purpose: 10 at login, 8 from a heartbeat and 7 from a stop. A test
    // can therefore tell from the credits which answer was taken last.
    tb_.on("POST", "/auth/login", Reply::json({{"api_key", "k1"}, {"email", "a@b.c"}, {"creditos", 10}}));
    tb_.on("POST", "/session/start", Reply::json({{"session_id", 42}}));
    ready_after(1);
    tb_.on("GET", "/personas/p1", Reply::json(persona()));
    tb_.on("POST", "/session/42/heartbeat", Reply::json({{"creditos", 8}}));
    tb_.on("POST", "/session/42/stop", Reply::json({{"creditos_restantes", 7}}));
  }
  void TearDown() override {
    // The session is stopped and its workers are given time to finish while the services are still
    // up. Tests that already stopped are not disturbed, since a stop while idle is accepted too.
    if (eng_) {
      eng_->parar();
      eng_->settle(20s);
    }
  }

  // The readiness record: not ready `polls` times, then ready.
  void ready_after(int polls, Json extra = Json::object()) {
    // Members in extra are written over the defaults, so a test can swap the address of one
    // service or add a null balance.
    Json ready = {{"status", "pronto"}, {"rosto_url", face_.base_url()}, {"voz_url", voice_.base_url()}};
    for (auto& [k, v] : extra.items()) ready[k] = v;
    // The replies are used in order: ready_after(30) answers thirty polls with "provisionando" and
    // the next one with the ready record, while ready_after(0) is ready at the first poll.
    std::vector<Reply> replies(polls, Reply::json({{"status", "provisionando"}}));
    replies.push_back(Reply::json(ready));
    tb_.on("GET", "/session/42", replies);
  }

  // The face goes out as a data URI and the voice as bare Base64, so an ordinary session covers
  // both forms. A false flag leaves the member out altogether instead of sending null. The sync
  // value is Json so that tests can send null or text as well as numbers.
  Json persona(bool face = true, bool voice = true, Json sync_ms = 250) {
    Json p = {{"id", "p1"}, {"nome", "Teste"}};
    if (face) p["face_data"] = "data:image/jpeg;base64," + base64_of(face_jpg_);
    if (voice) p["voice_data"] = base64_of(wav_);
    p["sync_ms"] = sync_ms;
    return p;
  }

  // Without a facility of its own, a test gets the y4m camera, which writes its frames to a file
  // whose size can be checked. The generated webcam picture removes the need for a real camera.
  Constants constants(bool tem_vcam = true, std::shared_ptr<platform::VirtualCameraFacility> facility = nullptr) {
    Constants c;
    c.BACKEND = tb_.base_url();
    c.KEYFILE = dir_ / ".velmora_key";
    c.CA_FILE = test::TestCa::shared().ca_file();
    c.VCAM = facility ? facility : platform::virtual_camera_facility({platform::VirtualCameraChoice::Kind::y4m, y4m()});
    c.TEM_VCAM = tem_vcam;
    if (!tem_vcam) c.VCAM_MOTIVO = "o módulo não está carregado";
    c.WEBCAM.kind = platform::WebcamSource::Kind::test_pattern;
    return c;
  }
  // The waits and the reconnect policy are copied from the fixture here, so a test must change
  // those members before it calls engine(). The heartbeat period is short by default so that beats
  // can serve as ticks; tests that want none to interfere pass an hour.
  EngineHooks hooks(std::chrono::milliseconds heartbeat = 50ms) {
    EngineHooks h;
    h.listar_cameras = nullptr;
    h.readiness_clock_s = [this] { return pacing_.now(); };
    h.readiness_pause_s = [this](double s, std::stop_token st) { return pacing_.pause(s, st); };
    h.heartbeat_period = heartbeat;
    h.workers_end_wait = workers_end_wait_;
    h.reconnect = reconnect_;
    return h;
  }
  // A second call builds and assigns a new engine, which destroys the earlier one, so references
  // from earlier calls no longer hold. The login is part of it because a start with nobody logged
  // in is refused.
  Engine& engine(bool tem_vcam = true, std::shared_ptr<platform::VirtualCameraFacility> facility = nullptr,
                 std::chrono::milliseconds heartbeat = 50ms) {
    eng_ = std::make_unique<Engine>(constants(tem_vcam, std::move(facility)), hooks(heartbeat));
    EXPECT_EQ(eng_->auth(Json("login"), Json("a@b.c"), Json("x"))["ok"], true);
    return *eng_;
  }
  std::filesystem::path y4m() const { return dir_ / "vcam.y4m"; }

  // The result is empty when an argument cannot be converted, which fails the test here. An answer
  // of ok only means that the start was accepted; provisioning goes on in the background, so
  // callers wait for heartbeats or settle before they look at a live session.
  Json start(Json mode, Json pid = "p1") {
    auto r = eng_->start(pid, Json(0), Json(""), mode);
    EXPECT_TRUE(r);
    return r ? *r : Json();
  }
  // Waits for the session to be live: its heartbeats reach the backend.
  bool live_with_heartbeats(std::size_t n = 1) {
    // The count covers the whole test, not the current session. A test that starts a second
    // session has to ask for the count so far plus one, or the first session's beats would satisfy
    // the wait.
    return wait_requests("POST", "/session/42/heartbeat", n);
  }
  // Recounts the matching requests after each arrival. It waits for a total one above what it has
  // just examined, so a request that lands between the count and the wait is noticed at once
  // rather than missed.
  bool wait_requests(const std::string& method, const std::string& path, std::size_t n) {
    for (std::size_t seen = 0;;) {
      auto all = tb_.requests();
      seen = 0;
      for (const auto& r : all) seen += r.method == method && r.path == path;
      if (seen >= n) return true;
      // The wait is for a request of any kind, so a backend that falls silent ends the loop with
      // false.
      if (!tb_.wait_for_requests(all.size() + 1)) return false;
    }
  }
  // Waits heartbeat by heartbeat until the status satisfies `holds`.
  template <class Pred>
  bool status_comes_to(Pred holds, int heartbeats = 400) {
    // Heartbeats are the tick for looking again, so this works only while the session goes on
    // sending them. At the default period of 50 ms, 400 beats come to about 20 seconds.
    for (int i = 0; i < heartbeats; ++i) {
      if (holds(eng_->status())) return true;
      if (!wait_requests("POST", "/session/42/heartbeat", count("POST", "/session/42/heartbeat") + 1)) return false;
    }
    return holds(eng_->status());
  }
  std::size_t count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : tb_.requests()) n += r.method == method && r.path == path;
    return n;
  }

  // Members are destroyed from the last to the first. eng_ therefore goes first, while the
  // services, the clock and the directory it uses still exist; moving it up would break that.
  test::ScratchDir dir_;
  // What the services' answer rules read: they answer until the services go,
  // so these outlive them.
  std::atomic<int> answered_{0};
  std::atomic<bool> answering_{false};
  test::TestBackend tb_;
  test::TestMediaService face_, voice_;
  Pacing pacing_;
  std::chrono::milliseconds workers_end_wait_{5000};
  // The first attempt to reopen a stream comes after 10 ms, which keeps the reconnect tests short,
  // while giving up takes 60 s and a stall 3 s unless a test lowers them.
  ReconnectPolicy reconnect_{10ms, 60s, 3s};
  std::vector<std::uint8_t> face_jpg_, wav_;
  std::unique_ptr<Engine> eng_;
};

TEST_F(Session, ALiveSessionInEachMode) {
  struct Case {
    const char* mode;
    std::size_t workers;
    bool face_stream, vcam;
  };
  // The worker counts are exact, so a worker added to or removed from a mode has to be reflected
  // here. Each round builds a new engine on the same backend, which is why the totals after the
  // loop are three starts and three stops.
  for (auto c : {Case{"gpu", 9, true, true}, Case{"api", 7, false, true}, Case{"voz", 5, false, false}}) {
    SCOPED_TRACE(c.mode);
    auto& eng = engine();
    // Taken before the start, because the backend still remembers the beats of the modes that ran
    // earlier in the loop.
    std::size_t heartbeats = count("POST", "/session/42/heartbeat");
    EXPECT_EQ(start(c.mode), Json({{"ok", true}}));
    ASSERT_TRUE(live_with_heartbeats(heartbeats + 2));  // the first answer has been read by then
    auto s = eng.status();
    EXPECT_EQ(s["state"], "live");
    EXPECT_EQ(s["msg"], "");
    EXPECT_EQ(s["msg_tipo"], "");
    EXPECT_EQ(s["mode"], c.mode);
    EXPECT_EQ(s["credits"], 8) << "from the heartbeat";
    EXPECT_EQ(eng.media_workers_running(), c.workers);
    EXPECT_EQ(eng.controls().video_delay_ms(), 250) << "the persona's sync_ms";
    EXPECT_TRUE(eng.session().voz_ativa());
    if (c.face_stream) {
      ASSERT_TRUE(face_.wait_received(1)) << "webcam frames reach the face service";
      std::error_code ec;
      for (int i = 0; i < 2000 && std::filesystem::file_size(y4m(), ec) < 100000; ++i) {
        if (!face_.wait_received(face_.received().size() + 1)) break;
      }
      EXPECT_GT(std::filesystem::file_size(y4m()), 100000u) << "transformed frames reach the virtual camera";
    }
    auto stopped = eng.parar();
    EXPECT_EQ(stopped, Json({{"ok", true}, {"credits", 7}}));
    EXPECT_EQ(eng.status()["state"], "idle");
    EXPECT_EQ(eng.status()["msg"], "sessão encerrada · GPU liberada");
    EXPECT_EQ(eng.status()["msg_tipo"], "encerrada");
    EXPECT_TRUE(eng.settle(10s));
    // Destroying the engine comes before the stream counts, so whatever it still held open is
    // closed by then. A stream left over would also blur the next mode's checks.
    eng_.reset();
    EXPECT_EQ(face_.streams_open(), 0u);
    EXPECT_EQ(voice_.streams_open(), 0u);
  }
  EXPECT_EQ(count("POST", "/session/start"), 3u);
  EXPECT_EQ(count("POST", "/session/42/stop"), 3u);
  auto starts = tb_.requests();
  EXPECT_EQ(starts.front().path, "/auth/login");
}

TEST_F(Session, RunsOnItsOwnPartsWithoutAnEngine) {
  const Constants c = constants();
  const EngineHooks h = hooks();
  // Here the readiness clock and pause reach the session through the account's backend options, so
  // the polls run on the test's own time instead of real seconds.
  BackendOptions options = test::trusting();
  options.pacing.clock_s = h.readiness_clock_s;
  options.pacing.pause_s = h.readiness_pause_s;
  Account account(c.BACKEND, c.KEYFILE, options);
  ASSERT_EQ(account.auth(Json("login"), Json("a@b.c"), Json("x"))["ok"], true);
  // The controls and figures are declared before the session that is handed them, so they are
  // destroyed after it.
  LiveControls controls;
  RelayFigures figures;
  // The qualified name is needed because plain Session inside this test means the fixture.
  velmora::Session session(c, h, account, controls, figures);
  ASSERT_TRUE(session.start(Json("p1"), Json(0), Json(""), Json("voz")));
  ASSERT_TRUE(live_with_heartbeats());
  EXPECT_EQ(session.status().state, State::live);
  EXPECT_EQ(session.media_workers_running(), 5u);
  EXPECT_EQ(controls.video_delay_ms(), 250) << "the persona's sync_ms";
  EXPECT_TRUE(session.voz_ativa());
  EXPECT_EQ(session.parar(), Json({{"ok", true}, {"credits", 7}}));
  EXPECT_EQ(session.status().state, State::idle);
  EXPECT_EQ(session.status().kind, MsgKind::encerrada);
  EXPECT_TRUE(session.settle(10s));
}

TEST_F(Session, TheBackendGoneIsSeenWithinAPeriodAndTheSessionEndsHere) {
  // The limit is three periods. With one second each there is time to see the warning while the
  // session is still live; at 50 ms it could be over before the status is read.
  auto& eng = engine(true, nullptr, 1s);
  start("voz");
  ASSERT_TRUE(live_with_heartbeats());
  // Both routes drop the connection, so the session cannot learn from the backend that it has
  // ended and must decide on its own.
  tb_.on("POST", "/session/42/heartbeat", Reply::dropped());
  tb_.on("POST", "/session/42/stop", Reply::dropped());
  const auto beats = count("POST", "/session/42/heartbeat");
  // The second heartbeat without contact goes out only once the first was
  // dealt with, two seconds before the limit of three periods.
  ASSERT_TRUE(wait_requests("POST", "/session/42/heartbeat", beats + 2));
  auto s = eng.status();
  EXPECT_EQ(s["state"], "live");
  EXPECT_EQ(s["msg_tipo"], "sem_contato");
  EXPECT_EQ(s["msg"].get<std::string>().rfind("sem contato com o servidor há ", 0), 0u) << s["msg"];
  ASSERT_TRUE(wait_requests("POST", "/session/42/stop", 1)) << "the client tries to end it on the backend";
  ASSERT_TRUE(eng.settle(20s));
  s = eng.status();
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(s["msg"], "sem contato com o servidor: sessão encerrada aqui");
  EXPECT_EQ(s["msg_tipo"], "encerrada_aqui");
}

TEST_F(Session, AStopTheServerDoesNotConfirmSaysSo) {
  auto& eng = engine();
  start("voz");
  ASSERT_TRUE(live_with_heartbeats());
  // The connection is dropped without a reply. The session must still become idle, and only the
  // message differs from that of a confirmed stop.
  tb_.on("POST", "/session/42/stop", Reply::dropped());
  eng.parar();
  auto s = eng.status();
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(s["msg"], "sessão encerrada aqui; o servidor não confirmou — a GPU será liberada por ele");
  EXPECT_EQ(s["msg_tipo"], "encerrada_aqui");
}

TEST_F(Session, AFaceStreamClosedByTheServiceIsReopenedAndFramesFlowAgain) {
  // The third frame closes the stream. The counter goes on over the reopening, so the second
  // stream is not closed in its turn.
  face_.answer_with([this](const test::Bytes&) {
    return ++answered_ == 3 ? test::StreamAnswer::close() : test::StreamAnswer::echo();
  });
  engine();
  start("gpu");
  ASSERT_TRUE(live_with_heartbeats());
  ASSERT_TRUE(face_.wait_uploads(2)) << "the reference is uploaded again before the stream reopens";
  // The first stream is already gone and the upload precedes the new one, so the frames counted
  // from here on show the reopened stream at work.
  const auto before = face_.received_count();
  ASSERT_TRUE(face_.wait_received(before + 10)) << "frames flow on the new stream";
  EXPECT_EQ(face_.streams_opened(), 2u);
  EXPECT_EQ(voice_.streams_opened(), 1u) << "the voice ran on untouched";
  EXPECT_TRUE(status_comes_to([](const Json& s) { return s["msg"] == "" && s["state"] == "live"; }));
  EXPECT_EQ(count("POST", "/session/start"), 1u) << "no new GPU";
}

TEST_F(Session, AStalledVoiceStreamIsReopened) {
  // Set before engine(), which copies the policy; later it would have no effect. Silence is then
  // taken for a stall after 300 ms instead of 3 s.
  reconnect_.stall_after = 300ms;
  // The rule runs on the service's side while the test flips the flag, so the flag is atomic.
  // Until then the service accepts sound but sends nothing back, which leaves the stream open yet
  // stalled.
  voice_.answer_with([this](const test::Bytes&) {
    return answering_ ? test::StreamAnswer::echo() : test::StreamAnswer::silence();
  });
  auto& eng = engine();
  start("voz");
  ASSERT_TRUE(live_with_heartbeats());
  ASSERT_TRUE(voice_.wait_uploads(2)) << "a stall reopens the stream, its sample uploaded again";
  answering_ = true;
  const auto before = voice_.received_count();
  ASSERT_TRUE(voice_.wait_received(before + 3));
  EXPECT_TRUE(status_comes_to([](const Json& s) { return s["msg"] == "" && s["lat_a"].get<int>() >= 0; }));
  EXPECT_EQ(eng.status()["state"], "live");
}

TEST_F(Session, AFaceServiceThatNeverComesBackIsGivenUpAndTheVoiceRunsOn) {
  reconnect_.give_up_after = 300ms;
  // face_ lives as long as the fixture, so this test needs a separate service that it can destroy
  // in the middle of a session.
  auto gone = std::make_unique<test::TestMediaService>();
  ready_after(0, {{"rosto_url", gone->base_url()}});
  auto& eng = engine();
  start("gpu");
  ASSERT_TRUE(live_with_heartbeats());
  // A frame has to arrive before the service goes. An address that is already dead would make the
  // start itself fail instead of breaking a live stream.
  ASSERT_TRUE(gone->wait_received(1));
  gone.reset();
  EXPECT_TRUE(status_comes_to([](const Json& s) {
    return s["msg"].get<std::string>().rfind("vídeo interrompido: ", 0) == 0;
  })) << eng.status().dump();
  EXPECT_EQ(eng.status()["state"], "live");
  // The message is an error although the state stays live: losing the face stream for good does
  // not end the session.
  EXPECT_EQ(eng.status()["msg_tipo"], "erro");
  const auto voice_before = voice_.received_count();
  EXPECT_TRUE(voice_.wait_received(voice_before + 2)) << "the voice runs on";
}

TEST_F(Session, EachSessionsFiguresStartAtZero) {
  auto& eng = engine();
  start("gpu");
  ASSERT_TRUE(live_with_heartbeats());
  // Both figures must have moved away from zero first, or the zeros checked after the second start
  // would prove nothing.
  ASSERT_TRUE(status_comes_to([](const Json& s) { return s["fps"].get<int>() > 0 && s["lat_v"].get<int>() >= 0; }));
  eng.parar();
  EXPECT_GT(eng.status()["fps"].get<int>(), 0) << "a stopped session keeps its figures";
  start("voz");
  // One beat more than so far, since the first session's beats are still in the count.
  ASSERT_TRUE(live_with_heartbeats(count("POST", "/session/42/heartbeat") + 1));
  auto s = eng.status();
  EXPECT_EQ(s["fps"], 0) << "a voice-only session shows none of the video figures before it";
  EXPECT_EQ(s["lat_v"], 0);
}

TEST_F(Session, TheReferencesGoToTheServicesOfTheMode) {
  engine();
  start("gpu");
  ASSERT_TRUE(live_with_heartbeats());
  ASSERT_TRUE(face_.wait_uploads(1));
  ASSERT_TRUE(voice_.wait_uploads(1));
  auto f = face_.uploads().front();
  EXPECT_NE(f.body.find("filename=\"f.jpg\""), std::string::npos);
  EXPECT_NE(f.body.find(std::string(face_jpg_.begin(), face_jpg_.end())), std::string::npos) << "the decoded picture";
  EXPECT_EQ(f.user_agent, "Mozilla/5.0");
  auto v = voice_.uploads().front();
  EXPECT_NE(v.body.find("filename=\"v.wav\""), std::string::npos);
  EXPECT_NE(v.body.find(std::string(wav_.begin(), wav_.end())), std::string::npos);
  eng_->parar();

  // Voice data without face data in mode "gpu": only the voice reference,
  // and the face stream all the same.
  tb_.on("GET", "/personas/p1", Reply::json(persona(false, true)));
  // The counts are totals over both sessions. One more face stream together with an unchanged
  // number of face uploads shows that the stream opens even without a picture to send.
  std::size_t opened = face_.streams_opened();
  start("gpu");
  ASSERT_TRUE(live_with_heartbeats(count("POST", "/session/42/heartbeat") + 1));
  EXPECT_EQ(face_.uploads().size(), 1u);
  EXPECT_EQ(voice_.uploads().size(), 2u);
  EXPECT_EQ(face_.streams_opened(), opened + 1);
}

TEST_F(Session, WithoutVoiceDataTheVoiceGoesStraightThrough) {
  tb_.on("GET", "/personas/p1", Reply::json(persona(true, false)));
  auto& eng = engine();
  start("voz");
  ASSERT_TRUE(live_with_heartbeats());
  EXPECT_FALSE(eng.session().voz_ativa());
  // One worker fewer than the five of a "voz" session with a voice sample, and no stream to the
  // voice service.
  EXPECT_EQ(eng.media_workers_running(), 4u);
  EXPECT_EQ(voice_.streams_opened(), 0u);
  EXPECT_TRUE(voice_.uploads().empty());
}

TEST_F(Session, APersonaThatCannotBeFetchedStillGoesLive) {
  tb_.on("GET", "/personas/p1", Reply::json({{"detail", "não encontrada"}}, 404));
  auto& eng = engine();
  // A delay of 90 is set beforehand, so it can be told apart from the 250 that the persona would
  // have brought.
  eng.sync(Json(90), Json(0));
  start("gpu");
  ASSERT_TRUE(live_with_heartbeats());
  EXPECT_FALSE(eng.session().voz_ativa());
  EXPECT_EQ(eng.controls().video_delay_ms(), 90) << "the video delay stays as it was";
  EXPECT_TRUE(face_.uploads().empty());
  EXPECT_TRUE(voice_.uploads().empty());
}

TEST_F(Session, TheProgressMessageWhileTheGpuIsPrepared) {
  ready_after(30);
  auto& eng = engine();
  // Held before the start, so the worker stops in its first pause and the status can be read
  // without a race.
  pacing_.hold();
  start("voz");
  EXPECT_EQ(eng.status()["state"], "provisioning");
  ASSERT_TRUE(pacing_.wait_pauses(1));
  // The clock stands still during the hold, so the elapsed time is exactly zero.
  EXPECT_EQ(eng.status()["msg"], "preparando sua GPU... 0m00s (1ª vez ~10 min)");
  EXPECT_EQ(eng.status()["msg_tipo"], "progresso");
  EXPECT_EQ(eng.status()["espera_s"], 0);
  EXPECT_EQ(eng.session().sid(), 42);
  pacing_.release();
  ASSERT_TRUE(live_with_heartbeats());
  // Thirty answers say not ready and the next one says ready, which makes 31 polls.
  EXPECT_EQ(count("GET", "/session/42"), 31u) << "a poll every pause until ready";
}

// Each row breaks a different step of the start, from reserving the session to opening the
// streams. Whatever the step, the attempt must end idle with an error, with its streams closed
// and, if a session was obtained, with exactly one stop sent.
TEST_F(Session, FailuresOfTheStart) {
  struct Case {
    const char* name;
    std::function<void()> script;
    const char* msg;
    bool backend_session;  // a session was obtained, and must be ended
  };
  const Case cases[] = {
      {"no credits", [&] { tb_.on("POST", "/session/start", Reply::json({{"detail", "sem saldo"}}, 402)); },
       "falhou: sem creditos — recarregue", false},
      {"never ready",
       [&] {
         tb_.on("GET", "/session/42", Reply::json({{"status", "provisionando"}}));
         pacing_.take(100);  // nine polls to the limit, not three hundred
       },
       "falhou: a GPU nao ficou pronta a tempo", true},
      {"a failed poll", [&] { tb_.on("GET", "/session/42", Reply::json({{"detail", "x"}}, 500)); }, "falhou: ", true},
      {"no voz_url", [&] { tb_.on("GET", "/session/42", Reply::json({{"status", "pronto"}, {"rosto_url", "https://x"}})); },
       "falhou: ", true},
      {"a persona that is not an object", [&] { tb_.on("GET", "/personas/p1", Reply::json(Json::array({1}))); },
       "falhou: ", true},
      {"sync_ms abc", [&] { tb_.on("GET", "/personas/p1", Reply::json(persona(true, true, "abc"))); }, "falhou: ", true},
      {"unreachable face stream",
       [&] {
         tb_.on("GET", "/session/42", Reply::json({{"status", "pronto"}, {"rosto_url", test::unreachable_base_url()},
                                                  {"voz_url", voice_.base_url()}}));
       },
       "falhou: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called again by hand to put back the working replies that the row before replaced, so each
    // failure stands alone.
    SetUp();
    // Undoes the step of 100 seconds from the "never ready" row, which would otherwise carry over
    // into the rows after it.
    pacing_.take(0);
    c.script();
    auto& eng = engine();
    // Stops add up over the rows, so only the difference made by this attempt is compared.
    std::size_t stops = count("POST", "/session/42/stop");
    start("gpu");
    ASSERT_TRUE(eng.settle(20s));
    auto s = eng.status();
    EXPECT_EQ(s["state"], "idle");
    // A prefix comparison: rows that give only "falhou: " leave the wording of the reason open.
    EXPECT_EQ(s["msg"].get<std::string>().rfind(c.msg, 0), 0u) << s["msg"];
    EXPECT_EQ(s["msg_tipo"], "erro");
    EXPECT_TRUE(eng.session().sid().is_null());
    EXPECT_EQ(count("POST", "/session/42/stop"), stops + (c.backend_session ? 1 : 0)) << "no GPU left running";
    EXPECT_EQ(face_.streams_open(), 0u) << "what the attempt opened is closed";
    EXPECT_EQ(eng.media_workers_running(), 0u);
  }
}

TEST_F(Session, TheReadyRecordsCredits) {
  ready_after(0, {{"creditos", nullptr}});
  // With an hour between heartbeats, no beat can bring its own balance of 8 and hide what the
  // ready record did.
  auto& eng = engine(true, nullptr, 1h);
  start("voz");
  ASSERT_TRUE(eng.settle(20s));
  EXPECT_EQ(eng.status()["state"], "live");
  // A null that is present replaces the 10 from the login, whereas a missing member, tried below,
  // changes nothing.
  EXPECT_TRUE(eng.status()["credits"].is_null()) << "null is news";
  eng.parar();
  tb_.on("POST", "/session/42/stop", Reply::json({{"ok", true}}));
  ready_after(0);
  // 5 appears in none of the scripted answers, so seeing it later proves that nothing overwrote
  // it.
  eng.account().set_credits(5);
  start("voz");
  ASSERT_TRUE(eng.settle(20s));
  EXPECT_EQ(eng.status()["credits"], 5) << "an absent member leaves the credits";
  EXPECT_EQ(eng.parar()["credits"], 5) << "a stop without creditos_restantes keeps them";
}

TEST_F(Session, SyncMsFromThePersona) {
  // The number 0 and null leave the earlier delay of 33 in place, while the text "0" is converted
  // and does set the delay to 0.
  const std::pair<Json, std::int64_t> cases[] = {{Json(250), 250}, {Json(0), 33}, {Json(nullptr), 33}, {Json("0"), 0}};
  for (const auto& [value, expected] : cases) {
    tb_.on("GET", "/personas/p1", Reply::json(persona(true, true, value)));
    auto& eng = engine(true, nullptr, 1h);
    // Gives the delay a known value before each start, since a kept value could not be recognised
    // otherwise.
    eng.sync(Json(33), Json(0));
    start("voz");
    ASSERT_TRUE(eng.settle(20s));
    EXPECT_EQ(eng.status()["state"], "live") << value;
    EXPECT_EQ(eng.controls().video_delay_ms(), expected) << value;
    // The buffer holds its delay in seconds, so 250 ms must arrive there as 0.25.
    EXPECT_DOUBLE_EQ(eng.controls().video_buffer().atraso(), expected / 1000.0);
  }
}

TEST_F(Session, TheSecondVirtualCameraName) {
  auto y4m_facility = platform::virtual_camera_facility({platform::VirtualCameraChoice::Kind::y4m, y4m()});
  auto picky = std::make_shared<PickyFacility>(y4m_facility, "Velmora");
  auto& eng = engine(true, picky, 1h);
  start("api");
  ASSERT_TRUE(eng.settle(20s));
  EXPECT_EQ(eng.status()["state"], "live");
  // Two names are tried in this order; the first is refused and the second is passed on to the
  // real facility, which is enough to go live.
  EXPECT_EQ(picky->asked(), (std::vector<std::string>{"Velmora", "Vorovi-RA"}));
  eng.parar();

  auto none = std::make_shared<PickyFacility>(y4m_facility, "*");
  auto& eng2 = engine(true, none, 1h);
  start("api");
  ASSERT_TRUE(eng2.settle(20s));
  EXPECT_EQ(eng2.status()["msg"].get<std::string>().rfind("falhou: ", 0), 0u);
  // One stop comes from the parar above and the other from this failed start, which had already
  // obtained its session before the camera was opened.
  EXPECT_EQ(count("POST", "/session/42/stop"), 2u) << "the session that could not go live is ended";
}

TEST_F(Session, AMissingFacilityReservesNoGpu) {
  // The facility is reported as absent, and the start must notice this before it asks the backend
  // for a session.
  auto& eng = engine(false);
  start("gpu");
  ASSERT_TRUE(eng.settle(20s));
  EXPECT_EQ(eng.status()["state"], "idle");
  EXPECT_EQ(eng.status()["msg"], eng.C.VCAM->name() + " ausente: o módulo não está carregado");
  EXPECT_EQ(count("POST", "/session/start"), 0u);
  start("voz");
  EXPECT_TRUE(live_with_heartbeats()) << "a voice session needs no virtual camera";
}

TEST_F(Session, StartsThatAreRefused) {
  // Shares its key path with the fixture's engine but is built before that one logs in, so nobody
  // is logged in here.
  Constants c;
  c.BACKEND = tb_.base_url();
  c.KEYFILE = dir_ / ".velmora_key";
  EngineHooks hooks;
  hooks.listar_cameras = nullptr;
  Engine logged_out(c, hooks);
  EXPECT_EQ(*logged_out.start(nullptr, 0, "", "gpu"), Json({{"ok", false}}));
  EXPECT_EQ(logged_out.status()["state"], "idle");

  auto& eng = engine(true, nullptr, 1h);
  // The hold keeps the first start in provisioning while the second is tried; without it the
  // session could already be live.
  pacing_.hold();
  ready_after(5);
  start("voz");
  EXPECT_EQ(*eng.start(nullptr, 0, "", "gpu"), Json({{"ok", false}})) << "while provisioning";
  pacing_.release();
  ASSERT_TRUE(eng.settle(20s));
  EXPECT_EQ(*eng.start(nullptr, 0, "", "gpu"), Json({{"ok", false}})) << "while live";
  EXPECT_EQ(count("POST", "/session/start"), 1u);
}

TEST_F(Session, TheStartRoutesDefaultsAndConversions) {
  tb_.on("POST", "/session/start", Reply::json({{"detail", "x"}}, 402));  // every start fails at once
  auto& eng = engine();
  H h(eng, 8770, "/nonexistent/painel.html");
  auto post = [&](const std::string& body) {
    HttpRequest req{http::verb::post, "/api/start", 11};
    req.set(http::field::host, "127.0.0.1:8770");
    req.body() = body;
    // The handler gives back either a finished response or a Job, whose work is done only when it
    // is called. The test calls it on its own thread in place of a server.
    auto handled = h.handle(req);
    auto res = std::holds_alternative<Job>(handled) ? std::get<Job>(handled)() : std::get<HttpResponse>(handled);
    // The attempt has to end before the next post, or that one would be refused because a start is
    // still under way.
    eng.settle(20s);
    return res;
  };
  auto empty = post("");
  // The answer is ok although the backend refuses the session, because it is given before the
  // attempt has run its course.
  EXPECT_EQ(empty.body(), R"({"ok": true})");
  EXPECT_TRUE(eng.session().persona_id().is_null());
  EXPECT_EQ(eng.session().cam_i(), 0);
  EXPECT_EQ(eng.session().mic_name(), "");
  EXPECT_EQ(eng.session().mode(), Mode::gpu);

  // Only "voz" and "api" select another mode here; null and a number fall back to gpu without an
  // error.
  const std::pair<const char*, Mode> modes[] = {{R"({"mode": "GPU"})", Mode::gpu}, {R"({"mode": "voz"})", Mode::voz},
                                                {R"({"mode": null})", Mode::gpu}, {R"({"mode": "api"})", Mode::api},
                                                {R"({"mode": 3})", Mode::gpu}};
  for (auto [body, mode] : modes) {
    post(body);
    EXPECT_EQ(eng.session().mode(), mode) << body;
  }
  // A fractional camera index is cut to 1, while the persona id is kept as the number it was sent
  // as. Further down, the text "2" is converted, and "abc" is refused with status 400.
  post(R"({"cam_i": 1.9, "mic_name": "Microfone USB", "persona_id": 7})");
  EXPECT_EQ(eng.session().cam_i(), 1);
  EXPECT_EQ(eng.session().mic_name(), "Microfone USB");
  EXPECT_EQ(eng.session().persona_id(), 7);
  post(R"({"cam_i": "2"})");
  EXPECT_EQ(eng.session().cam_i(), 2);
  auto bad = post(R"({"cam_i": "abc"})");
  EXPECT_EQ(bad.result(), http::status::bad_request);
  EXPECT_EQ(eng.status()["state"], "idle");
  EXPECT_EQ(eng.session().cam_i(), 2) << "a refused start changes nothing";
}

TEST_F(Session, AStopDuringProvisioningCancelsTheAttempt) {
  ready_after(50);
  auto& eng = engine();
  pacing_.hold();
  start("gpu");
  ASSERT_TRUE(pacing_.wait_pauses(1));
  // The hold is still on. The stop works because its stop request wakes the pause, which then
  // reports that the attempt should end.
  EXPECT_EQ(eng.parar(), Json({{"ok", true}, {"credits", 7}}));
  ASSERT_TRUE(eng.settle(20s));
  auto s = eng.status();
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(s["msg"], "sessão encerrada · GPU liberada");
  // At least one, because the check leaves open whether the attempt tells the backend a second
  // time while it unwinds.
  EXPECT_GE(count("POST", "/session/42/stop"), 1u);
  EXPECT_EQ(count("GET", "/personas/p1"), 0u) << "the attempt went no further";
  EXPECT_EQ(eng.media_workers_running(), 0u);

  // The hold has to go before the next start, whose worker could otherwise be caught in a pause of
  // its own.
  pacing_.release();
  ready_after(0);
  start("voz");
  EXPECT_TRUE(live_with_heartbeats()) << "a new start after such a stop works";
}

TEST_F(Session, HeartbeatsAndTheBackendsEnd) {
  auto& eng = engine(true, nullptr, 1h);
  start("voz");
  ASSERT_TRUE(eng.settle(20s));
  ASSERT_EQ(eng.status()["state"], "live");
  eng.parar();
  EXPECT_EQ(count("POST", "/session/42/heartbeat"), 0u) << "a stop before the first period sends none";

  // Answers that are not objects are no news: the heartbeats go on.
  tb_.on("POST", "/session/42/heartbeat", std::vector<Reply>{Reply::json(Json::array()), Reply::text("oops", 200),
                                                               Reply::json({{"creditos", nullptr}}),
                                                               Reply::json({{"ended", true}, {"creditos", 1}})});
  auto& e2 = engine();
  e2.account().set_credits(9);
  start("voz");
  // The first stop belongs to the parar above; the second is sent by the session itself once a
  // heartbeat answer says that it has ended.
  ASSERT_TRUE(wait_requests("POST", "/session/42/stop", 2));
  ASSERT_TRUE(e2.settle(20s));
  auto s = e2.status();
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(s["msg"], "sessão encerrada · GPU liberada");
  EXPECT_EQ(s["credits"], 7) << "from creditos_restantes";
  // One beat for each scripted reply: the first three are survived, and after the fourth, which
  // carries ended, no more are sent.
  EXPECT_EQ(count("POST", "/session/42/heartbeat"), 4u);
}

TEST_F(Session, LogoutDuringASessionEndsIt) {
  auto& eng = engine();
  start("voz");
  ASSERT_TRUE(live_with_heartbeats());
  EXPECT_EQ(eng.logout(), Json({{"ok", true}}));
  // Counted without waiting, so logout must have sent the stop by the time it returns. Had the key
  // been dropped first, the stop could no longer be made on the account's behalf.
  EXPECT_EQ(count("POST", "/session/42/stop"), 1u) << "told while the account was still logged in";
  EXPECT_EQ(eng.status()["state"], "idle");
  EXPECT_FALSE(eng.account().client());
}

TEST_F(Session, AStopWhileIdleAndTheBuffersAfterAStop) {
  auto& eng = engine();
  eng.account().set_credits(3);
  EXPECT_EQ(eng.parar(), Json({{"ok", true}, {"credits", 3}}));
  EXPECT_EQ(eng.status()["msg"], "sessão encerrada · GPU liberada");
  EXPECT_EQ(count("POST", "/session/42/stop"), 0u);

  start("voz");
  ASSERT_TRUE(live_with_heartbeats());
  auto chunk = make_chunk(std::vector<float>(4, 0.5f));
  // The delay is in seconds, so the chunk stays queued far longer than the test runs, and only the
  // stop can remove it.
  eng.controls().voice().monitor_buffer().set_atraso(100);
  eng.controls().voice().cable_buffer().set_atraso(100);
  eng.controls().voice().monitor_buffer().por(chunk);
  eng.controls().voice().cable_buffer().por(chunk);
  eng.parar();
  // A stop empties the cable buffer but leaves the monitor buffer as it is, so the chunk put there
  // is still waiting.
  EXPECT_EQ(eng.controls().voice().cable_buffer().size(), 0u);
  EXPECT_EQ(eng.controls().voice().monitor_buffer().size(), 1u);
}

TEST_F(Session, TheWorkersOfAStoppedSessionEndBeforeTheNextOneStarts) {
  auto& eng = engine();
  start("gpu");
  ASSERT_TRUE(live_with_heartbeats());
  eng.parar();
  start("voz");
  ASSERT_TRUE(live_with_heartbeats(count("POST", "/session/42/heartbeat") + 1));
  // The "gpu" session ran nine workers, so any of them still alive would push the count above
  // five.
  EXPECT_EQ(eng.media_workers_running(), 5u) << "only the new session's workers";
}

// What a process holds is given back without an event to wait on: looked
// at every few milliseconds, up to a bound.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// Linux lists each thread of the process as one entry in this directory, so the entries are the
// threads alive at the moment, the caller's among them.
std::size_t threads_now() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(Session, AStoppedSessionLeavesNoThreadBehind) {
  auto& eng = engine();
  // Measured once the engine exists, so threads that it keeps between sessions belong to the
  // baseline and are not mistaken for leftovers.
  const std::size_t before = threads_now();
  start("voz");
  ASSERT_TRUE(live_with_heartbeats());
  eng.parar();
  ASSERT_TRUE(eng.wait_media_workers_ended(10s));
  EXPECT_TRUE(eventually([&] { return threads_now() <= before; }))
      << threads_now() << " threads, " << before << " before the session: a closed stream's thread lives on";
}

TEST_F(Session, ALateHeartbeatAnswerDoesNotStopTheNextSession) {
  // The two sessions get different ids, so their heartbeats and stops go to separate routes and
  // can be counted apart.
  tb_.on("POST", "/session/start", std::vector<Reply>{Reply::json({{"session_id", 42}}), Reply::json({{"session_id", 43}})});
  tb_.on("GET", "/session/43", Reply::json({{"status", "pronto"}, {"rosto_url", face_.base_url()}, {"voz_url", voice_.base_url()}}));
  tb_.on("POST", "/session/43/heartbeat", Reply::json({{"creditos", 6}}));
  tb_.on("POST", "/session/43/stop", Reply::json({{"creditos_restantes", 5}}));
  // The first session's heartbeat is answered, late, that the backend ended it.
  tb_.on("POST", "/session/42/heartbeat", Reply::json({{"detail", "encerrada"}}, 410).after(1h));
  // The first session's heartbeat worker is stuck waiting for its late answer. A short wait lets
  // the second start go ahead without it instead of spending five seconds.
  workers_end_wait_ = 200ms;
  auto& eng = engine();
  start("voz");
  ASSERT_TRUE(live_with_heartbeats());
  eng.parar();
  start("voz");
  ASSERT_TRUE(wait_requests("POST", "/session/43/heartbeat", 1));
  // Sends the withheld 410 now, while session 43 is live. It must end only the old worker, and the
  // state, the message and the stop count below show that the new session took no notice.
  tb_.release_delayed();
  // The first session's heartbeat worker ends with the answer.
  EXPECT_TRUE(eventually([&] { return eng.media_workers_running() == 5; })) << eng.media_workers_running();
  ASSERT_TRUE(eng.settle(20s));
  EXPECT_EQ(eng.status()["state"], "live");
  EXPECT_EQ(eng.status()["msg"], "");
  EXPECT_EQ(count("POST", "/session/43/stop"), 0u);
}

TEST_F(Session, PicturesPostedWhileAStopIsUnderWayAreDropped) {
  // The answer is withheld, so the session stays live while the stop is in progress, and pictures
  // can be posted in that gap.
  tb_.on("POST", "/session/42/stop", Reply::json({{"creditos_restantes", 7}}).after(1h));
  auto& eng = engine();
  start("api");
  ASSERT_TRUE(live_with_heartbeats());
  ASSERT_TRUE(eng.sync(Json(3'600'000), Json(0)));  // what is posted stays in the buffer
  const std::string live_jpg(face_jpg_.begin(), face_jpg_.end());
  eng.frame_navegador(live_jpg);
  EXPECT_EQ(eng.controls().video_buffer().size(), 1u) << "a live session in mode api takes posted pictures";
  // parar does not return until the backend has answered, so it needs a thread of its own.
  std::jthread stopping([&] { eng.parar(); });
  ASSERT_TRUE(wait_requests("POST", "/session/42/stop", 1));
  ASSERT_EQ(eng.status()["state"], "live") << "the backend has not answered the stop yet";
  const std::string jpg(face_jpg_.begin(), face_jpg_.end());
  for (int i = 0; i < 5; ++i) eng.frame_navegador(jpg);
  // Zero means that the five late pictures were dropped and that the one queued before the stop
  // was cleared as well.
  EXPECT_EQ(eng.controls().video_buffer().size(), 0u) << "nobody plays them any more";
  // Needed before the scope ends, where the jthread is joined; the stop would otherwise still be
  // waiting for its answer.
  tb_.release_delayed();
}

// A start that comes while a logout is under way either is refused or is
// stopped by it; none goes on with nobody logged in.
TEST_F(Session, ALogoutRacingAStartLeavesNoSessionBehind) {
  // An hour between heartbeats keeps them out of the race, so only the logout and the start
  // compete.
  auto& eng = engine(true, nullptr, 1h);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    std::jthread out([&] { eng.logout(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 10));  // lands at another moment of the logout each time
    (void)eng.start(Json("p1"), Json(0), Json(""), Json("voz"));
    // The logout must be finished before the outcome is judged, or a session it is about to stop
    // could look like one left behind.
    out.join();
    ASSERT_TRUE(eng.settle(20s));
    EXPECT_FALSE(eng.status()["state"] == "live" && !eng.account().client()) << "live with nobody logged in";
    EXPECT_NE(eng.status()["state"], "provisioning");
    // Both totals span the rounds. A refused start adds to neither, and an accepted one must add
    // exactly one to each.
    EXPECT_EQ(count("POST", "/session/42/stop"), count("POST", "/session/start")) << "every backend session is ended";
    eng.parar();
    // The logout has dropped the login, so the next round needs a new one to have a start that can
    // be accepted.
    ASSERT_EQ(eng.auth(Json("login"), Json("a@b.c"), Json("x"))["ok"], true);
  }
}

TEST(DataUri, DecodesDataUrisAndBareBase64) {
  std::vector<std::uint8_t> bytes = {0, 1, 2, 250, 251, 252, 'a'};
  std::string b64 = base64_of(bytes);
  EXPECT_EQ(*datauri_bytes(Json("data:image/jpeg;base64," + b64)), bytes);
  EXPECT_EQ(*datauri_bytes(Json(b64)), bytes);
  EXPECT_FALSE(datauri_bytes(Json("a,b," + base64_of({'x'})))) << "cut at the first comma: \"b,...\" is not Base64";
  // Only the first comma separates the prefix; the second comma here is among the encoded bytes
  // and must come back unchanged.
  EXPECT_EQ(*datauri_bytes(Json("a," + base64_of({'x', ','}))), (std::vector<std::uint8_t>{'x', ','}));
  EXPECT_EQ(*datauri_bytes(Json("x," + b64.substr(0, 4) + "\n" + b64.substr(4))), bytes) << "line breaks pass";
  EXPECT_FALSE(datauri_bytes(Json("não é base64!")));
  EXPECT_FALSE(datauri_bytes(Json(5)));
  EXPECT_FALSE(datauri_bytes(Json(nullptr)));
  // Empty text is a success with no bytes, unlike null or a number, which give no result at all.
  EXPECT_TRUE(datauri_bytes(Json(""))->empty());
  // Text that merely starts as Base64 is no Base64: nothing is cut off and
  // passed as the whole.
  for (const char* bad : {"QUJD-não", "QUJD-QUJD", "QQ==QUJD", "=QUJD", "QUJD===", "QUJD\x01"})
    EXPECT_FALSE(datauri_bytes(Json(bad))) << bad;
}

}  // namespace
}  // namespace velmora
