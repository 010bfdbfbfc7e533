#pragma once
// The session from start to stop: the backend session, the readiness wait,
// the media start in its steps, the relays' workers, the heartbeat, and the
// stop. Its state and message are what the control panel's session card shows.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/event.h"
#include "common/json.h"
#include "common/result.h"
#include "common/thread_set.h"
#include "devices/camera_entry.h"
#include "engine/constants.h"
#include "engine/live_notes.h"
#include "engine/message_kind.h"
#include "engine/service_link.h"

namespace velmora {

class Account;
class LiveControls;
class RelayFigures;
class SaaSClient;
class MediaStream;
struct BackendOptions;
namespace platform {
class Webcam;
class VirtualCamera;
}  // namespace platform

enum class State { idle, provisioning, live };
enum class Mode { voz, gpu, api };
std::string_view to_text(State s);
std::string_view to_text(Mode m);


// The parts of the engine that reach outside the program, replaceable by tests.
struct EngineHooks {
  // The camera list, taken once when the engine is built. Null leaves the
  // engine without cameras.
  std::function<std::vector<CameraEntry>()> listar_cameras;
  // How the readiness wait passes its time between polls; the real clock
  // and 3-second pause when none.
  std::function<double()> readiness_clock_s;
  std::function<bool(double s, std::stop_token stop)> readiness_pause_s;
  // The time between two heartbeats.
  std::chrono::milliseconds heartbeat_period{30'000};
  // How long a stop, or a new session's media start, waits for the relays'
  // workers of the session before to end.
  std::chrono::milliseconds workers_end_wait{5'000};
  // How a dropped or stalled media stream is reopened.
  ReconnectPolicy reconnect;
  // Opens the session's webcam at an index; the setting's webcam when none.
  std::function<Result<std::shared_ptr<platform::Webcam>>(int index)> open_webcam;

  EngineHooks();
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

// The devices and streams of one session, open from its media start to its stop.
struct SessionMedia {
  std::shared_ptr<platform::VirtualCamera> vcam;
  std::shared_ptr<platform::Webcam> cap;
  std::shared_ptr<MediaStream> ws_f;
  std::shared_ptr<MediaStream> ws_v;
  std::optional<int> audio_dev;  // the cable; null plays to the default output

  // Closes each one by itself, in that order: a close that fails must not
  // keep the next one from being made.
  void close_all();
};

class Session {
 public:
  Session(const Constants& constants, const EngineHooks& hooks, Account& account, LiveControls& controls,
          RelayFigures& figures);
  ~Session();  // every thread of the session ends first
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Moves from "idle" to "provisioning" and starts the provisioning worker;
  // {"ok": false} when not idle or logged out. Fails, changing nothing, when
  // `cam_i` is not a whole number.
  Result<Json> start(const Json& pid, const Json& cam_i, const Json& mic_name, const Json& mode);
  // Stops whatever runs, ends the backend session and returns to "idle".
  Json parar();
  // The stop of a logout: like `parar`, but an engine that ran nothing keeps
  // its state and message.
  void stop_for_logout();
  // The stop step of the media: tells every worker to end, closes the
  // session's streams and devices, and waits for the relays' workers. Safe
  // in any state, any number of times.
  void _stop_media();

  // Waits until no provisioning worker and no stop thread runs; false at the
  // time-out. For the tests and for an orderly end.
  bool settle(std::chrono::milliseconds timeout);
  std::size_t media_workers_running() const { return media_workers_.running() + heartbeats_.running(); }
  bool wait_media_workers_ended(std::chrono::milliseconds timeout);

  // Whether a frame posted by the control panel goes to the video buffer now.
  bool accepts_posted_frames() const;

  struct Status {
    State state;
    std::string msg;
    MsgKind kind;
    std::int64_t espera_s;  // what the provisioning has waited, while it waits
    double t0;              // when the session went live
    Mode mode;
  };
  Status status() const;

  // What the current or last start asked for, and what its persona brought.
  Json persona_id() const;
  int cam_i() const { return cam_i_.load(); }
  std::string mic_name() const;
  Mode mode() const { return mode_.load(); }
  bool voz_ativa() const { return voz_ativa_.load(); }
  // The backend session this client holds; null when none.
  Json sid() const;

 private:
  struct Attempt;
  void _run(std::shared_ptr<SessionStop> stop);
  // The media start, step by step: the persona's references and delay, the
  // virtual camera, the webcam and face stream, the cable and voice stream,
  // the move to "live", and the workers.
  Result<Done> _start_media(Attempt& attempt);
  Result<Done> take_persona(Attempt& attempt);
  Result<Done> open_video(Attempt& attempt);
  Result<Done> open_voice(Attempt& attempt);
  Result<Done> go_live(Attempt& attempt);
  void start_workers(Attempt& attempt);
  // Keeps the session `mine` alive on the backend; stops it when the backend
  // says it has ended.
  void _heartbeat(std::shared_ptr<SessionStop> mine);
  // While the session runs its picture: automatic sync, when on, steers the
  // video delay so that the picture leaves for the virtual camera when the
  // voice of the same moment leaves for the cable.
  void _sync_steer(std::shared_ptr<SessionStop> mine);

  // Gives a start up after a failure or a stop: what it opened is closed and
  // its backend session ended.
  void abandon(Attempt& attempt);
  // Gives a start up on a failure, which the state and message then tell.
  void fail_attempt(Attempt& attempt, const std::string& why);
  // The stop of one session only when `only` is set (a session already
  // replaced is left alone). `quiet_when_idle` leaves the state and message
  // of an engine that ran nothing as they were.
  // `why_here`, when set, is the message of a stop that the client made on
  // its own (the backend out of reach).
  Json stop_session(const std::shared_ptr<SessionStop>& only, bool quiet_when_idle,
                    std::optional<std::string> why_here = std::nullopt);
  // Tells the backend to end a session: with the account logged in now, else
  // with the session's own.
  Result<Json> end_backend_session(const SessionStop::BackendSession& held);
  // A relay's worker that ends on a failure while its session is live says so.
  void worker_failed(const SessionStop& stop, const std::string& message);

  void set_msg(MsgKind kind, std::string text, std::int64_t espera_s = 0);

  const Constants& C;
  const EngineHooks& hooks_;
  Account& account_;
  LiveControls& controls_;
  RelayFigures& figures_;

  std::atomic<State> state_{State::idle};
  std::atomic<Mode> mode_{Mode::gpu};
  std::atomic<int> cam_i_{0};
  std::atomic<bool> voz_ativa_{true};
  std::atomic<bool> video_browser_{false};
  std::atomic<double> t0_{0.0};
  // Set by the stop step, cleared when the next session goes live.
  Event ev_;

  // Held only to read or write a field below, never across a call.
  mutable std::mutex fields_;
  std::string msg_;
  MsgKind kind_ = MsgKind::none;
  std::int64_t espera_s_ = 0;
  Json sid_;
  Json persona_id_;
  std::string mic_name_;
  // The stop of the current session: new for every start, so that a worker
  // of an ended session never carries on into the next one.
  std::shared_ptr<SessionStop> session_stop_;
  std::shared_ptr<SessionMedia> media_;
  // What the live session says about itself, new for every session.
  std::shared_ptr<LiveNotes> notes_;

  // start's test of the state and its move, and the move to "live", against
  // a stop's request: never held across a call.
  std::mutex session_lk_;
  ThreadSet provisioning_;
  ThreadSet media_workers_;  // the relays' workers
  ThreadSet heartbeats_;
  ThreadSet stop_threads_;
};

// "HH:MM:SS" of whole seconds, hours widening past 99.
std::string format_timer(std::int64_t seconds);

}  // namespace velmora
