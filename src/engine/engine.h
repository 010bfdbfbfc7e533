#pragma once
// The one object that holds everything the client knows: the account, the
// camera list, the live session's state, devices and streams, the three delay
// buffers and the figures the control panel shows.
//
// Its operations live in a file per concern: engine.cpp (construction, status,
// live controls, the stop step), and the account, session, video and voice
// files beside it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "backend/client_api.h"
#include "common/event.h"
#include "common/json.h"
#include "common/result.h"
#include "common/thread_set.h"
#include "devices/camera_entry.h"
#include "devices/cameras.h"
#include "engine/constants.h"
#include "engine/delay_buffer.h"
#include "engine/guarded.h"

namespace velmora {

class SaaSClient;
class MediaStream;
namespace platform {
class Webcam;
class VirtualCamera;
}  // namespace platform

enum class State { idle, provisioning, live };
enum class Mode { voz, gpu, api };
std::string_view to_text(State s);
std::string_view to_text(Mode m);

// A run of mono float samples at SR; never changed once it is in a buffer, so
// the voice and monitor buffers can share one.
using AudioChunk = std::shared_ptr<const std::vector<float>>;
using JpegBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Send times of messages awaiting their answer, oldest first; one worker
// appends while another takes.
class SendTimes {
 public:
  void push(double t) {
    std::lock_guard g(m_);
    q_.push_back(t);
  }
  std::optional<double> take_oldest() {
    std::lock_guard g(m_);
    if (q_.empty()) return std::nullopt;
    double t = q_.front();
    q_.pop_front();
    return t;
  }
  std::size_t size() const {
    std::lock_guard g(m_);
    return q_.size();
  }
  void clear() {
    std::lock_guard g(m_);
    q_.clear();
  }

 private:
  mutable std::mutex m_;
  std::deque<double> q_;
};

// The parts of construction that reach outside the program, replaceable by
// tests.
struct EngineHooks {
  // The last stage: the camera list, taken once. Null leaves the engine
  // without cameras.
  std::function<std::vector<CameraEntry>()> listar_cameras = [] { return velmora::listar_cameras(); };
  // How the readiness wait passes its time between polls; the real clock
  // and 3-second pause when none.
  std::function<double()> readiness_clock_s;
  std::function<bool(double s, std::stop_token stop)> readiness_pause_s;
  // The time between two heartbeats.
  std::chrono::milliseconds heartbeat_period{30'000};
  // How long a new session's media start waits for the workers of the one
  // before to end.
  std::chrono::milliseconds workers_end_wait{5'000};
  // Opens the session's webcam at an index; the setting's webcam when none.
  std::function<Result<std::shared_ptr<platform::Webcam>>(int index)> open_webcam;
};

// What a stop tells one start and the session it becomes: the provisioning
// worker gives up at its next step, and the session's workers end.
class SessionStop {
 public:
  void request() {
    ev_.set();
    source_.request_stop();
  }
  bool requested() const { return ev_.is_set(); }
  const Event& event() const { return ev_; }
  std::stop_token token() const { return source_.get_token(); }

  // The backend session this start obtained, with the account it belongs to.
  // Whoever takes it tells the backend to end it, so that it is told once,
  // whichever of the stops and failures comes first.
  struct BackendSession {
    Json id;
    std::shared_ptr<SaaSClient> owner;
  };
  void hold(BackendSession s) {
    std::lock_guard g(m_);
    held_ = std::move(s);
  }
  std::optional<BackendSession> take() {
    std::lock_guard g(m_);
    return std::exchange(held_, std::nullopt);
  }

 private:
  Event ev_;
  std::stop_source source_;
  std::mutex m_;
  std::optional<BackendSession> held_;
};

class Engine {
 public:
  explicit Engine(Constants constants, EngineHooks hooks = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Devices (src/devices/devices.cpp) ----
  // {"cams": [{"i", "name"}...], "mics": [{"name"}...]}: the cameras listed at
  // start-up and the microphones PortAudio lists now. Fails when the audio
  // device list cannot be read.
  Result<Json> devices() const;

  // The stop step of the media: tells every worker to end, and closes and
  // lets go of the session's streams, webcam and virtual camera. Safe in any
  // state, any number of times.
  void _stop_media();

  // Video and voice delays in whole milliseconds; both are converted before
  // either is stored, so a refused value changes nothing.
  Result<Json> sync(const Json& video, const Json& voz);
  Json set_monitor(const Json& on);
  Json status();

  // ---- Account and personas (backend/account.cpp) ----
  // Logs in when `auth_mode` is the text "login", registers otherwise, and takes
  // the account on: key file, `key`, `api` and `credits`.
  Json auth(const Json& auth_mode, const Json& email, const Json& senha);
  // The account summary for the control panel; also refreshes `credits`.
  Json me();
  // Stops the media and forgets the account key, on disk too.
  Json logout();
  // The backend's persona list, or [] when there is none to be had.
  Json personas();
  Json criar_persona(const Json& dados);
  Json apagar_persona(const Json& pid);
  // The account part of construction: the key file's key, if any, and a
  // client for it.
  void _load_account();
  // Logins and logouts take the account on or off one at a time, so the key
  // file, `key` and `api` always hold the same account. Never held across a
  // backend call.
  std::mutex conta_lk;

  // The video relay (video_relay.cpp). Each worker watches `stop`, its own
  // session's stop, beside the shared event `ev`.
  void _v_send(const Event& stop);
  void _v_recv(const Event& stop);
  void _v_play(const Event& stop);
  // A frame posted by the control panel in mode "api": the raw JPEG body.
  void frame_navegador(std::string_view jpg);
  // The outside video service's token for the control panel in mode "api".
  Json fal_token();

  // The voice relay (voice_relay.cpp): the microphone through the voice
  // service, or straight through, into the cable, and the monitor on the
  // default output. Each worker watches `stop` as the video workers do, and
  // opens and closes its own audio stream.
  void _a_cap(const Event& stop);
  void _a_recv(const Event& stop);
  void _a_play(const Event& stop);
  void _mon_play(const Event& stop);
  // The output path: the chunk goes to the cable's buffer, and to the
  // monitor's too while the monitor is on.
  void _saida_audio(AudioChunk pcm);

  // ---- The session (session.cpp) ----
  // Moves from "idle" to "provisioning" and starts the provisioning worker;
  // {"ok": false} when not idle or logged out. Fails, changing nothing, when
  // `cam_i` is not a whole number.
  Result<Json> start(const Json& pid, const Json& cam_i, const Json& mic_name, const Json& mode);
  // Stops whatever runs, ends the backend session and returns to "idle".
  Json parar();
  // The provisioning worker: backend session, readiness, media start.
  void _run(std::shared_ptr<SessionStop> stop);
  struct Attempt;
  Result<Done> _start_media(Attempt& attempt);
  // Keeps the session `mine` alive on the backend; stops it when the backend
  // says it has ended.
  void _heartbeat(std::shared_ptr<SessionStop> mine);
  // Waits until no provisioning worker and no stop thread runs; false at the
  // time-out. For the tests and for an orderly end.
  bool settle(std::chrono::milliseconds timeout);
  // The media workers of sessions that have not ended yet, and a wait for
  // them to end.
  std::size_t media_workers_running() const { return media_workers_.running(); }
  bool wait_media_workers_ended(std::chrono::milliseconds timeout) { return media_workers_.wait_all_finished(timeout); }

  const Constants C;

  // The one engine lock: held only to read or write a field, never across a
  // call to the backend, a device, a stream or a sleep.
  mutable std::mutex lk;

  Guarded<std::optional<std::string>> key{lk};
  Guarded<std::shared_ptr<SaaSClient>> api{lk};
  std::atomic<State> state{State::idle};
  Guarded<std::string> msg{lk};
  std::atomic<int> fps{0};
  std::atomic<double> lat_v{0.0};
  std::atomic<double> lat_a{0.0};
  Guarded<Json> credits{lk};
  Guarded<Json> sid{lk};
  Guarded<std::optional<std::pair<std::string, std::string>>> urls{lk};
  Event ev;
  DelayBuffer<cv::Mat> buf_v{90};
  DelayBuffer<AudioChunk> buf_a{300};
  DelayBuffer<AudioChunk> mon_buf{300};
  std::atomic<std::int64_t> extra_v{0};
  std::atomic<std::int64_t> extra_a{0};
  Guarded<JpegBytes> preview_jpg{lk};
  std::atomic<bool> monitor{false};
  std::atomic<bool> voz_ativa{true};
  std::atomic<Mode> mode{Mode::gpu};
  std::atomic<bool> video_browser{false};
  Guarded<Json> persona_id{lk};
  std::atomic<int> cam_i{0};
  Guarded<std::string> mic_name{lk};
  std::atomic<double> t0{0.0};
  std::vector<CameraEntry> cams;  // written once while the engine is built, read freely after

  Guarded<std::shared_ptr<platform::VirtualCamera>> vcam{lk};
  Guarded<std::shared_ptr<platform::Webcam>> cap{lk};
  Guarded<std::shared_ptr<MediaStream>> ws_f{lk};
  Guarded<std::shared_ptr<MediaStream>> ws_v{lk};
  Guarded<std::optional<int>> audio_dev{lk};
  SendTimes env_v;
  SendTimes env_a;

  // The stop of the current session's own workers: set by the stop step
  // together with `ev`, and new for every session, so that a worker of an
  // ended session never carries on into the next one.
  Guarded<std::shared_ptr<SessionStop>> session_stop{lk};

 private:
  // The backend client's options for this engine's clients.
  BackendOptions backend_options() const;
  // Gives a start up after a failure or a stop: what it opened is closed and
  // its backend session ended.
  void abandon(Attempt& attempt);
  // Gives a start up on a failure, which the state and message then tell.
  void fail_attempt(Attempt& attempt, const std::string& why);
  // The stop of `parar`, of one session only when `only` is set (a session
  // already replaced is left alone). `quiet_when_idle` leaves the state and
  // message of an engine that ran nothing as they were.
  Json stop_session(const std::shared_ptr<SessionStop>& only, bool quiet_when_idle);
  // Tells the backend to end a session: with the account logged in now, else
  // with the session's own.
  Result<Json> end_backend_session(const SessionStop::BackendSession& held);

  const EngineHooks hooks_;
  // start's test of the state and its move, and the move to "live", against
  // a stop's request: never held across a call.
  std::mutex session_lk_;
  ThreadSet provisioning_;
  ThreadSet media_workers_;
  ThreadSet stop_threads_;
  bool stopping(const Event& stop) const { return stop.is_set() || ev.is_set(); }
  // A worker that ends on a failure while its session is live says so.
  void worker_failed(const Event& stop, std::string_view what, const std::string& why);
};

// "HH:MM:SS" of whole seconds, hours widening past 99.
std::string format_timer(std::int64_t seconds);

}  // namespace velmora
