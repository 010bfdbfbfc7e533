#include "engine/session.h"

#include <array>
#include <climits>
#include <cstdio>

#include "backend/client_api.h"
#include "common/clock.h"
#include "devices/audio_devices.h"
#include "devices/cameras.h"
#include "engine/account.h"
#include "engine/datauri.h"
#include "engine/live_controls.h"
#include "engine/media_services.h"
#include "engine/media_stream.h"
#include "engine/relay_figures.h"
#include "engine/video_relay.h"
#include "engine/voice_relay.h"
#include "engine/ws_stream.h"
#include "platform/virtual_camera.h"
#include "platform/webcam.h"

namespace velmora {

// One start: the account the session belongs to, its backend session, its
// persona's choices and what its media start opened so far.
struct Session::Attempt {
  std::shared_ptr<SessionStop> stop;
  std::shared_ptr<SaaSClient> client;
  Json session_id;
  std::string face_base, voice_base;
  bool voice = false;  // the persona has a voice sample: the voice goes through the service
  std::vector<std::uint8_t> face_ref, voice_ref;  // uploaded again when a stream is reopened
  std::shared_ptr<SessionMedia> media = std::make_shared<SessionMedia>();
};

namespace {

using namespace std::chrono_literals;

constexpr const char* kReserving = "reservando sua GPU...";
constexpr const char* kStopped = "sessão encerrada · GPU liberada";
constexpr const char* kStoppedHere = "sessão encerrada aqui; o servidor não confirmou — a GPU será liberada por ele";
constexpr const char* kNoContactEnded = "sem contato com o servidor: sessão encerrada aqui";
// A reopened stream's own time-outs: short, since the reopening retries.
constexpr auto kReopenConnectTimeout = 5s;
constexpr double kReopenUploadTimeoutS = 10;
// Heartbeats without contact for longer than this many periods: the backend
// has ended the session by its own time-out, and the client ends it here.
constexpr int kNoContactPeriods = 3;
constexpr const char* kCreditsOut = "créditos acabaram — sessão encerrada";
constexpr const char* kCable = "CABLE Input";
// The virtual camera's names: ours, then the one other programs of the
// kind install, which call programs may already know.
constexpr const char* kVirtualCameraName = "Velmora";
constexpr const char* kVirtualCameraFallback = "Vorovi-RA";
constexpr int kVideoWidthPx = platform::virtual_camera_width_px;
constexpr int kVideoHeightPx = platform::virtual_camera_height_px;
constexpr int kVideoFps = platform::virtual_camera_fps;
// How long the provisioning waits for the backend to have the GPU ready.
constexpr double kReadinessTimeoutS = 900;
constexpr auto kFaceConnectTimeout = 15s;
constexpr auto kVoiceConnectTimeout = 30s;
// How often automatic sync looks at the figures and moves the video delay.
constexpr auto kSyncSteerPeriod = 200ms;

std::string progress_message(std::int64_t s) {
  char text[96];
  std::snprintf(text, sizeof text, "preparando sua GPU... %lldm%02llds (1ª vez ~10 min)", static_cast<long long>(s / 60),
                static_cast<long long>(s % 60));
  return text;
}

Mode mode_of(const Json& m) {
  if (m == "voz") return Mode::voz;
  if (m == "api") return Mode::api;
  return Mode::gpu;
}

}  // namespace

// The enumerations' texts, in the order of their values.
namespace {
constexpr std::array<std::string_view, 3> kStateTexts{"idle", "provisioning", "live"};
constexpr std::array<std::string_view, 3> kModeTexts{"voz", "gpu", "api"};
constexpr std::array<std::string_view, 9> kMsgKindTexts{"",          "progresso",    "erro",
                                                        "sem_creditos", "encerrada", "encerrada_aqui",
                                                        "parado",    "reconectando", "sem_contato"};
}  // namespace

std::string_view to_text(State s) { return kStateTexts.at(static_cast<std::size_t>(s)); }
std::string_view to_text(Mode m) { return kModeTexts.at(static_cast<std::size_t>(m)); }
std::string_view to_text(MsgKind k) { return kMsgKindTexts.at(static_cast<std::size_t>(k)); }

std::string format_timer(std::int64_t s) {
  if (s < 0) s = 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s % 3600 / 60), static_cast<long long>(s % 60));
  return text;
}

EngineHooks::EngineHooks() : listar_cameras([] { return velmora::listar_cameras(); }) {}

void SessionMedia::close_all() {
  auto close_each = [](auto& handle, auto close) {
    if (!handle) return;
    try {
      close(*handle);
    } catch (...) {
      // Each one is closed by itself.
    }
  };
  close_each(ws_f, [](MediaStream& s) { s.close(); });
  close_each(ws_v, [](MediaStream& s) { s.close(); });
  close_each(cap, [](platform::Webcam& w) { w.release(); });
  close_each(vcam, [](platform::VirtualCamera& v) { v.close(); });
}

Session::Session(const Constants& constants, const EngineHooks& hooks, Account& account, LiveControls& controls,
                 RelayFigures& figures)
    : C(constants), hooks_(hooks), account_(account), controls_(controls), figures_(figures) {}

Session::~Session() {
  {
    std::lock_guard g(fields_);
    if (session_stop_) session_stop_->request();
  }
  _stop_media();
  provisioning_.join_all();
  stop_threads_.join_all();
  heartbeats_.join_all();
  media_workers_.join_all();
}

void Session::set_msg(MsgKind kind, std::string text, std::int64_t espera_s) {
  std::lock_guard g(fields_);
  msg_.swap(text);
  kind_ = kind;
  espera_s_ = espera_s;
}

Session::Status Session::status() const {
  State s = state_.load();
  std::lock_guard g(fields_);
  Status out{s, msg_, kind_, espera_s_, t0_.load(), mode_.load()};
  // A live session's own message comes first; without one, what it says of
  // its streams and of the backend.
  if (s == State::live && msg_.empty() && notes_) {
    if (auto note = notes_->render(now_s())) {
      out.kind = note->first;
      out.msg = note->second;
    }
  }
  return out;
}

Json Session::persona_id() const {
  std::lock_guard g(fields_);
  return persona_id_;
}

std::string Session::mic_name() const {
  std::lock_guard g(fields_);
  return mic_name_;
}

Json Session::sid() const {
  std::lock_guard g(fields_);
  return sid_;
}

bool Session::accepts_posted_frames() const {
  // A stop sets the event well before the state leaves "live": frames posted
  // meanwhile would fill the buffer that nobody plays any more.
  return video_browser_.load() && state_.load() == State::live && !ev_.is_set();
}

bool Session::wait_media_workers_ended(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  bool relays = media_workers_.wait_all_finished(timeout);
  auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         until - std::chrono::steady_clock::now()));
  return heartbeats_.wait_all_finished(left) && relays;
}

Result<Json> Session::start(const Json& pid, const Json& cam, const Json& mic, const Json& m) {
  std::lock_guard g(session_lk_);
  if (state_.load() != State::idle || !account_.client()) return Result<Json>::ok(Json{{"ok", false}});
  auto index = to_whole(cam);
  if (!index || *index < INT_MIN || *index > INT_MAX) return Result<Json>::fail("\"cam_i\" não é um número inteiro");
  auto stop = std::make_shared<SessionStop>();
  {
    std::lock_guard f(fields_);
    persona_id_ = pid;
    mic_name_ = mic.is_string() ? mic.get<std::string>() : std::string();
    session_stop_ = stop;
  }
  cam_i_ = static_cast<int>(*index);
  mode_ = mode_of(m);
  state_ = State::provisioning;
  set_msg(MsgKind::progresso, kReserving);
  if (!provisioning_.spawn([this, stop] { _run(stop); })) {
    state_ = State::idle;
    set_msg(MsgKind::erro, "falhou: não foi possível começar");
    return Result<Json>::ok(Json{{"ok", false}});
  }
  return Result<Json>::ok(Json{{"ok", true}});
}

void Session::abandon(Attempt& a) {
  a.media->close_all();
  // Unless a stop has taken it over already.
  if (auto held = a.stop->take()) (void)end_backend_session(*held);
}

Result<Json> Session::end_backend_session(const SessionStop::BackendSession& held) {
  // After a logout the session's own account still ends it: no metered GPU
  // runs on with nobody left to stop it.
  auto client = account_.client();
  if (!client) client = held.owner;
  if (!client) return Result<Json>::fail("não logado");
  return client->encerrar_sessao(held.id);
}

void Session::fail_attempt(Attempt& a, const std::string& why) {
  abandon(a);
  std::lock_guard g(session_lk_);
  if (a.stop->requested()) return;  // a stop came first: its state and message stand
  {
    std::lock_guard f(fields_);
    sid_ = nullptr;
  }
  state_ = State::idle;
  set_msg(MsgKind::erro, "falhou: " + why);
}

void Session::_run(std::shared_ptr<SessionStop> stop) {
  Attempt a{stop, account_.client(), nullptr, {}, {}, false, {}, {}};
  Mode m = mode_.load();
  // No GPU is reserved for a session whose picture could go nowhere.
  if (m != Mode::voz && !C.TEM_VCAM) {
    std::lock_guard g(session_lk_);
    if (stop->requested()) return;
    state_ = State::idle;
    set_msg(MsgKind::erro, (C.VCAM ? C.VCAM->name() : std::string("câmera virtual")) + " ausente" +
                               (C.VCAM_MOTIVO.empty() ? "" : ": " + C.VCAM_MOTIVO));
    return;
  }
  if (!a.client) return fail_attempt(a, "não logado");
  auto started = a.client->iniciar_sessao("velmora", to_text(m));
  if (!started) return fail_attempt(a, started.error());
  a.session_id = *started;
  stop->hold({a.session_id, a.client});
  if (stop->requested()) return abandon(a);
  {
    std::lock_guard f(fields_);
    sid_ = a.session_id;
  }

  auto ready = a.client->esperar_pronta(
      a.session_id, kReadinessTimeoutS,
      [this, &stop](std::int64_t s) {
        if (!stop->requested()) set_msg(MsgKind::progresso, progress_message(s), s);
      },
      stop->token());
  if (stop->requested()) return abandon(a);
  if (!ready) return fail_attempt(a, ready.error());
  const Json& record = *ready;
  auto face = record.find("rosto_url"), voice = record.find("voz_url");
  if (face == record.end() || !face->is_string() || voice == record.end() || !voice->is_string())
    return fail_attempt(a, "a sessão pronta não trouxe rosto_url e voz_url");
  a.face_base = face->get<std::string>();
  a.voice_base = voice->get<std::string>();
  if (auto c = record.find("creditos"); c != record.end()) account_.set_credits(*c);

  if (auto media = _start_media(a); !media) return fail_attempt(a, media.error());
}

Result<Done> Session::_start_media(Attempt& a) {
  for (auto step : {&Session::take_persona, &Session::open_video, &Session::open_voice, &Session::go_live}) {
    if (auto done = (this->*step)(a); !done) return done;
  }
  start_workers(a);
  return Result<Done>::ok({});
}

Result<Done> Session::take_persona(Attempt& a) {
  using R = Result<Done>;
  bool local = mode_.load() == Mode::gpu;
  video_browser_ = mode_.load() == Mode::api;
  Json record = Json::object();
  if (auto fetched = a.client->persona(persona_id())) record = std::move(*fetched);
  if (local && !member_blank(record, "face_data")) {
    if (auto picture = datauri_bytes(record["face_data"])) {
      a.face_ref.assign(picture->begin(), picture->end());
      (void)upload_reference(a.face_base, {"f.jpg", "image/jpeg", a.face_ref}, C.UA, C.CA_FILE);
    }
  }
  if (!record.is_object()) return R::fail("o registro da persona não é um objeto JSON");
  a.voice = !member_blank(record, "voice_data");
  voz_ativa_ = a.voice;
  if (a.voice) {
    if (auto sample = datauri_bytes(record["voice_data"])) {
      a.voice_ref.assign(sample->begin(), sample->end());
      (void)upload_reference(a.voice_base, {"v.wav", "audio/wav", a.voice_ref}, C.UA, C.CA_FILE);
    }
  }
  if (!member_blank(record, "sync_ms")) {
    auto delay = to_whole(record["sync_ms"]);
    if (!delay) return R::fail("\"sync_ms\" não é um número inteiro");
    controls_.set_video_delay_ms(*delay);
  }
  controls_.apply_video_delay();
  if (a.stop->requested()) return R::fail("interrompido");
  return R::ok({});
}

Result<Done> Session::open_video(Attempt& a) {
  using R = Result<Done>;
  Mode m = mode_.load();
  if (m != Mode::voz) {
    auto camera = C.VCAM->open(kVirtualCameraName, kVideoWidthPx, kVideoHeightPx, kVideoFps);
    if (!camera) {
      auto other = C.VCAM->open(kVirtualCameraFallback, kVideoWidthPx, kVideoHeightPx, kVideoFps);
      if (!other) return R::fail(camera.error() + "; " + other.error());
      camera = std::move(other);
    }
    a.media->vcam = *camera;
  }
  if (m == Mode::gpu) {
    int index = cam_i_.load();
    auto webcam = hooks_.open_webcam ? hooks_.open_webcam(index) : platform::open_webcam(index, C.WEBCAM);
    if (!webcam) return R::fail(webcam.error());
    a.media->cap = *webcam;
    if (a.stop->requested()) return R::fail("interrompido");
    StreamOptions options;
    options.connect_timeout = kFaceConnectTimeout;
    options.ca_file = C.CA_FILE;
    auto stream = open_stream(stream_url(a.face_base), options);
    if (!stream) return R::fail(stream.error());
    a.media->ws_f = *stream;
  }
  return R::ok({});
}

Result<Done> Session::open_voice(Attempt& a) {
  using R = Result<Done>;
  auto cable = achar_saida(kCable);
  if (!cable) return R::fail(cable.error());
  a.media->audio_dev = *cable;
  if (a.voice) {
    if (a.stop->requested()) return R::fail("interrompido");
    StreamOptions options;
    options.connect_timeout = kVoiceConnectTimeout;
    options.ca_file = C.CA_FILE;
    auto stream = open_stream(stream_url(a.voice_base), options);
    if (!stream) return R::fail(stream.error());
    a.media->ws_v = *stream;
  }
  return R::ok({});
}

Result<Done> Session::go_live(Attempt& a) {
  // The workers of the session before must not run on into this one.
  media_workers_.wait_all_finished(hooks_.workers_end_wait);
  std::lock_guard g(session_lk_);
  {
    // Against the stop step, which requests the stop under the same lock:
    // either this start sees the request, or the stop sees these media.
    std::lock_guard f(fields_);
    if (a.stop->requested()) return Result<Done>::fail("interrompido");
    media_ = a.media;
  }
  ev_.clear();
  controls_.video_buffer().limpa();
  controls_.voice().cable_buffer().limpa();
  controls_.voice().monitor_buffer().limpa();
  figures_.set_preview(nullptr);
  figures_.reset();  // each session's figures start at 0
  {
    std::lock_guard f(fields_);
    notes_ = std::make_shared<LiveNotes>();
  }
  t0_ = now_s();
  state_ = State::live;
  set_msg(MsgKind::none, "");
  return Result<Done>::ok({});
}

void Session::worker_failed(const SessionStop& stop, const std::string& message) {
  if (stop.requested() || state_.load() != State::live) return;
  set_msg(MsgKind::erro, message);
}

void Session::start_workers(Attempt& a) {
  const Mode m = mode_.load();
  const auto& media = *a.media;
  auto stop = a.stop;
  std::shared_ptr<LiveNotes> notes;
  {
    std::lock_guard f(fields_);
    notes = notes_;
  }
  WorkerContext ctx(
      stop->event(), [this, stop](const std::string& message) { worker_failed(*stop, message); }, notes);
  // A dropped stream is reopened on the same URL, its reference uploaded again first.
  auto reopener = [ua = C.UA, ca = C.CA_FILE](std::string base, ReferenceUpload kind, std::vector<std::uint8_t> ref) {
    return [=]() -> Result<std::shared_ptr<MediaStream>> {
      if (!ref.empty()) {
        ReferenceUpload upload = kind;
        upload.bytes = ref;
        (void)upload_reference(base, upload, ua, ca, kReopenUploadTimeoutS);
      }
      StreamOptions options;
      options.connect_timeout = kReopenConnectTimeout;
      options.ca_file = ca;
      return open_stream(stream_url(base), options);
    };
  };
  auto voice = std::make_shared<VoiceRelay>(
      VoiceRelay::Wiring{mic_name(), media.ws_v, media.audio_dev, C.SR, controls_.voice(), figures_,
                         reopener(a.voice_base, {"v.wav", "audio/wav", {}}, a.voice_ref), hooks_.reconnect},
      ctx);
  std::shared_ptr<VideoRelay> video;
  if (m != Mode::voz) {
    video = std::make_shared<VideoRelay>(
        VideoRelay::Wiring{media.cap, media.ws_f, media.vcam, controls_.video_buffer(), figures_,
                           reopener(a.face_base, {"f.jpg", "image/jpeg", {}}, a.face_ref), hooks_.reconnect},
        ctx);
  }

  // Each worker holds its relay, so the relay lives as long as its last worker.
  std::vector<std::function<void()>> workers;
  auto add_voice = [&](void (VoiceRelay::*w)()) { workers.push_back([voice, w] { ((*voice).*w)(); }); };
  auto add_video = [&](void (VideoRelay::*w)()) { workers.push_back([video, w] { ((*video).*w)(); }); };
  for (auto w : {&VoiceRelay::_a_cap, &VoiceRelay::_a_play, &VoiceRelay::_mon_play}) add_voice(w);
  if (a.voice) add_voice(&VoiceRelay::_a_recv);
  if (m == Mode::gpu)
    for (auto w : {&VideoRelay::_v_send, &VideoRelay::_v_recv, &VideoRelay::_v_play}) add_video(w);
  else if (m == Mode::api)
    add_video(&VideoRelay::_v_play);
  if (m != Mode::voz) workers.push_back([this, stop] { _sync_steer(stop); });

  bool all = heartbeats_.spawn([this, stop] { _heartbeat(stop); });
  for (auto& w : workers) all = all && media_workers_.spawn(std::move(w));
  if (!all) {
    // Those already running end with the session's stop.
    stop->request();
    abandon(a);
    {
      std::lock_guard f(fields_);
      sid_ = nullptr;
    }
    state_ = State::idle;
    set_msg(MsgKind::erro, "falhou: não foi possível iniciar os trabalhadores da sessão");
  }
}

void Session::_heartbeat(std::shared_ptr<SessionStop> mine) {
  const Event& stop = mine->event();
  std::shared_ptr<LiveNotes> notes;
  {
    std::lock_guard f(fields_);
    notes = notes_;
  }
  const double period_s = std::chrono::duration<double>(hooks_.heartbeat_period).count();
  double last_contact_s = now_s();
  while (!stop.is_set()) {
    if (stop.wait_for(hooks_.heartbeat_period)) return;
    Json session_id = sid();
    auto client = account_.client();
    if (session_id.is_null() || !client) continue;
    auto answer = client->heartbeat_exchange(session_id);
    // An answer that comes after this session's stop is news of nothing:
    // another session may be live by now.
    if (stop.is_set()) return;
    if (!answer) {
      if (notes) notes->set(LiveNotes::Place::servidor, {MsgKind::sem_contato, "sem contato com o servidor há ", last_contact_s, ""});
      // By now the backend has ended the session by its own time-out.
      if (now_s() - last_contact_s > kNoContactPeriods * period_s) {
        std::lock_guard g(session_lk_);
        if (mine->requested()) return;
        stop_threads_.spawn([this, mine] { (void)stop_session(mine, false, kNoContactEnded); });
        return;
      }
      continue;
    }
    last_contact_s = now_s();
    if (notes) notes->clear(LiveNotes::Place::servidor);
    // An answer that says nothing usable is no news: the next one follows.
    if (!answer->is_object()) continue;
    if (auto c = answer->find("creditos"); c != answer->end() && !c->is_null()) account_.set_credits(*c);
    if (!member_blank(*answer, "ended")) {
      std::lock_guard g(session_lk_);
      if (mine->requested()) return;
      set_msg(MsgKind::sem_creditos, kCreditsOut);
      stop_threads_.spawn([this, mine] { (void)stop_session(mine, false); });
      return;
    }
  }
}

void Session::_sync_steer(std::shared_ptr<SessionStop> mine) {
  const Event& stop = mine->event();
  const double period_s = std::chrono::duration<double>(kSyncSteerPeriod).count();
  while (!stop.wait_for(kSyncSteerPeriod)) {
    if (!controls_.sync_auto()) continue;  // the medians are not worth taking
    const double t = now_s();
    auto video = figures_.video_stages(t);
    auto voice = figures_.voice_stages(t);
    if (video[v_total] <= 0 || voice[a_total] <= 0) continue;  // one path has nothing to line up yet
    // The picture's way without its delay does not move with the delay, so
    // the delay that lines them up is what the voice takes beyond it.
    const auto picture_without_delay = static_cast<double>(video[v_total] - video[v_atraso]);
    controls_.steer_video_delay(static_cast<double>(voice[a_total]) - picture_without_delay, period_s);
  }
}

bool Session::settle(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  };
  // A stop thread starts only from a heartbeat, so the stop threads are looked at last.
  return provisioning_.wait_all_finished(left()) && stop_threads_.wait_all_finished(left());
}

void Session::_stop_media() {
  std::shared_ptr<SessionMedia> media;
  {
    std::lock_guard g(fields_);
    ev_.set();
    if (session_stop_) session_stop_->request();
    // Taken out at once: a session started after this stop began opens its
    // own, and they are not this stop's to close. The workers hold their own
    // references, so nothing goes while one of them still uses it.
    media.swap(media_);
  }
  // Closing frees the workers that wait in a receive or a device call; once
  // they have ended, nothing fills the buffers behind the stop.
  if (media) media->close_all();
  media_workers_.wait_all_finished(hooks_.workers_end_wait);
  controls_.video_buffer().limpa();
  controls_.voice().cable_buffer().limpa();
  // The last session's figures stay as they were at its end.
  figures_.freeze(now_s());
}

Json Session::parar() { return stop_session(nullptr, false); }

void Session::stop_for_logout() { (void)stop_session(nullptr, true); }

Json Session::stop_session(const std::shared_ptr<SessionStop>& only, bool quiet_when_idle,
                           std::optional<std::string> why_here) {
  std::shared_ptr<SessionStop> stopping_now;
  std::optional<SessionStop::BackendSession> held;
  bool was_idle = false;
  {
    std::lock_guard g(session_lk_);
    {
      std::lock_guard f(fields_);
      stopping_now = session_stop_;
    }
    // The session it was meant for has been replaced: the new one runs on.
    if (only && stopping_now != only) return Json{{"ok", true}, {"credits", account_.credits()}};
    was_idle = state_.load() == State::idle;
    if (stopping_now) {
      // This stop ends the backend session, and reads the balance it leaves;
      // taken before the request, which wakes the provisioning worker, so the
      // worker cannot take it first. A start that obtains one only after this
      // sees the request and ends it itself.
      held = stopping_now->take();
      stopping_now->request();
    }
  }
  _stop_media();
  bool confirmed = true;
  if (held) {
    auto answer = end_backend_session(*held);
    // Only the backend's own answer ends its session for sure: without it,
    // the GPU runs until the backend's heartbeat time-out.
    confirmed = answer.has_value();
    if (answer && answer->is_object())
      if (auto left = answer->find("creditos_restantes"); left != answer->end()) account_.set_credits(*left);
  }
  {
    std::lock_guard g(session_lk_);
    bool same;
    {
      std::lock_guard f(fields_);
      same = session_stop_ == stopping_now;
    }
    // A session started after this stop began is not this stop's to end.
    if (same && !(quiet_when_idle && was_idle)) {
      {
        std::lock_guard f(fields_);
        sid_ = nullptr;
        notes_.reset();
      }
      state_ = State::idle;
      if (why_here) set_msg(MsgKind::encerrada_aqui, *why_here);
      else if (!confirmed) set_msg(MsgKind::encerrada_aqui, kStoppedHere);
      else set_msg(MsgKind::encerrada, kStopped);
    }
  }
  return Json{{"ok", true}, {"credits", account_.credits()}};
}

}  // namespace velmora
