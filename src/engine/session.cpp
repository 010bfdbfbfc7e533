// The session from start to stop: the backend session, the readiness wait,
// the media start, the heartbeat, and the stop.

#include <climits>
#include <cstdio>

#include "devices/audio_devices.h"
#include "engine/datauri.h"
#include "engine/engine.h"
#include "engine/media_services.h"
#include "engine/ws_stream.h"

namespace velmora {

// One start: what its worker opened, and the backend session it obtained.
struct Engine::Attempt {
  std::shared_ptr<SessionStop> stop;
  std::shared_ptr<SaaSClient> client;  // the account the session belongs to
  Json session_id;
  std::vector<std::function<void()>> closers;
};

namespace {

using namespace std::chrono_literals;

constexpr const char* kReserving = "reservando sua GPU...";
constexpr const char* kStopped = "sessão encerrada · GPU liberada";
constexpr const char* kCreditsOut = "créditos acabaram — sessão encerrada";
constexpr const char* kCable = "CABLE Input";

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

// Closes what an attempt opened, and lets go of it where its field still holds it.
template <class Handle>
std::function<void()> closer_of(Guarded<std::shared_ptr<Handle>>& field, const std::shared_ptr<Handle>& h,
                                void (Handle::*close)()) {
  return [&field, h, close] {
    ((*h).*close)();
    field.take_if(h);
  };
}

}  // namespace

BackendOptions Engine::backend_options() const {
  BackendOptions o;
  o.transport.ca_file = C.CA_FILE;
  if (hooks_.readiness_clock_s) o.pacing.clock_s = hooks_.readiness_clock_s;
  if (hooks_.readiness_pause_s) o.pacing.pause_s = hooks_.readiness_pause_s;
  return o;
}

Result<Json> Engine::start(const Json& pid, const Json& cam, const Json& mic, const Json& m) {
  std::lock_guard g(session_lk_);
  if (state.load() != State::idle || !api.get()) return Result<Json>::ok(Json{{"ok", false}});
  auto index = to_whole(cam);
  if (!index || *index < INT_MIN || *index > INT_MAX) return Result<Json>::fail("\"cam_i\" não é um número inteiro");
  persona_id.set(pid);
  cam_i = static_cast<int>(*index);
  mic_name.set(mic.is_string() ? mic.get<std::string>() : std::string());
  mode = mode_of(m);
  state = State::provisioning;
  msg.set(kReserving);
  auto stop = std::make_shared<SessionStop>();
  session_stop.set(stop);
  if (!provisioning_.spawn([this, stop] { _run(stop); })) {
    state = State::idle;
    msg.set("falhou: não foi possível começar");
    return Result<Json>::ok(Json{{"ok", false}});
  }
  return Result<Json>::ok(Json{{"ok", true}});
}

void Engine::abandon(Attempt& a) {
  for (auto& close : a.closers) {
    try {
      close();
    } catch (...) {
      // Each one is closed by itself.
    }
  }
  a.closers.clear();
  // Unless a stop has taken it over already.
  if (auto held = a.stop->take()) (void)end_backend_session(*held);
}

Result<Json> Engine::end_backend_session(const SessionStop::BackendSession& held) {
  // After a logout the session's own account still ends it: no metered GPU
  // runs on with nobody left to stop it.
  auto client = api.get();
  if (!client) client = held.owner;
  if (!client) return Result<Json>::fail("não logado");
  return client->encerrar_sessao(held.id);
}

void Engine::fail_attempt(Attempt& a, const std::string& why) {
  abandon(a);
  std::lock_guard g(session_lk_);
  if (a.stop->requested()) return;  // a stop came first: its state and message stand
  sid.set(nullptr);
  state = State::idle;
  msg.set("falhou: " + why);
}

void Engine::_run(std::shared_ptr<SessionStop> stop) {
  Attempt a{stop, api.get(), nullptr, {}};
  Mode m = mode.load();
  // No GPU is reserved for a session whose picture could go nowhere.
  if (m != Mode::voz && !C.TEM_VCAM) {
    std::lock_guard g(session_lk_);
    if (stop->requested()) return;
    state = State::idle;
    msg.set((C.VCAM ? C.VCAM->name() : std::string("câmera virtual")) + " ausente" +
            (C.VCAM_MOTIVO.empty() ? "" : ": " + C.VCAM_MOTIVO));
    return;
  }
  if (!a.client) return fail_attempt(a, "não logado");
  auto started = a.client->iniciar_sessao("velmora", to_text(m));
  if (!started) return fail_attempt(a, started.error());
  a.session_id = *started;
  stop->hold({a.session_id, a.client});
  if (stop->requested()) return abandon(a);
  sid.set(a.session_id);

  auto ready = a.client->esperar_pronta(
      a.session_id, 900,
      [this, &stop](std::int64_t s) {
        if (!stop->requested()) msg.set(progress_message(s));
      },
      stop->token());
  if (stop->requested()) return abandon(a);
  if (!ready) return fail_attempt(a, ready.error());
  const Json& record = *ready;
  auto face = record.find("rosto_url"), voice = record.find("voz_url");
  if (face == record.end() || !face->is_string() || voice == record.end() || !voice->is_string())
    return fail_attempt(a, "a sessão pronta não trouxe rosto_url e voz_url");
  urls.set(std::pair{face->get<std::string>(), voice->get<std::string>()});
  if (auto c = record.find("creditos"); c != record.end()) credits.set(*c);

  if (auto media = _start_media(a); !media) return fail_attempt(a, media.error());
}

Result<Done> Engine::_start_media(Attempt& a) {
  using R = Result<Done>;
  auto interrupted = [] { return R::fail("interrompido"); };
  auto [face_base, voice_base] = urls.get().value_or(std::pair<std::string, std::string>{});
  Mode m = mode.load();
  bool video = m != Mode::voz, local = m == Mode::gpu;
  video_browser = m == Mode::api;
  auto open_service_stream = [&](const std::string& base, std::chrono::milliseconds connect_timeout,
                                 Guarded<std::shared_ptr<MediaStream>>& field) {
    StreamOptions options;
    options.connect_timeout = connect_timeout;
    options.ca_file = C.CA_FILE;
    auto stream = open_stream(stream_url(base), options);
    if (stream) a.closers.push_back(closer_of(field, *stream, &MediaStream::close));
    return stream;
  };

  Json record = Json::object();
  if (auto fetched = a.client->persona(persona_id.get())) record = std::move(*fetched);
  if (local && !member_blank(record, "face_data")) {
    if (auto picture = datauri_bytes(record["face_data"]))
      (void)upload_reference(face_base, {"f.jpg", "image/jpeg", *picture}, C.UA, C.CA_FILE);
  }
  if (!record.is_object()) return R::fail("o registro da persona não é um objeto JSON");
  bool voice = !member_blank(record, "voice_data");
  voz_ativa = voice;
  if (voice) {
    if (auto sample = datauri_bytes(record["voice_data"]))
      (void)upload_reference(voice_base, {"v.wav", "audio/wav", *sample}, C.UA, C.CA_FILE);
  }
  if (!member_blank(record, "sync_ms")) {
    auto delay = to_whole(record["sync_ms"]);
    if (!delay) return R::fail("\"sync_ms\" não é um número inteiro");
    extra_v = *delay;
  }
  buf_v.set_atraso(static_cast<double>(extra_v.load()) / 1000.0);
  if (a.stop->requested()) return interrupted();

  vcam.set(nullptr);
  cap.set(nullptr);
  if (video) {
    auto camera = C.VCAM->open("Velmora", 640, 480, 30);
    if (!camera) {
      auto other = C.VCAM->open("Vorovi-RA", 640, 480, 30);
      if (!other) return R::fail(camera.error() + "; " + other.error());
      camera = std::move(other);
    }
    a.closers.push_back(closer_of(vcam, *camera, &platform::VirtualCamera::close));
    vcam.set(*camera);
  }
  if (local) {
    auto webcam = hooks_.open_webcam ? hooks_.open_webcam(cam_i.load()) : platform::open_webcam(cam_i.load(), C.WEBCAM);
    if (!webcam) return R::fail(webcam.error());
    a.closers.push_back(closer_of(cap, *webcam, &platform::Webcam::release));
    cap.set(*webcam);
    if (a.stop->requested()) return interrupted();
    auto stream = open_service_stream(face_base, 15s, ws_f);
    if (!stream) return R::fail(stream.error());
    ws_f.set(*stream);
  }
  auto cable = achar_saida(kCable);
  if (!cable) return R::fail(cable.error());
  audio_dev.set(*cable);
  if (voice) {
    if (a.stop->requested()) return interrupted();
    auto stream = open_service_stream(voice_base, 30s, ws_v);
    if (!stream) return R::fail(stream.error());
    ws_v.set(*stream);
  } else {
    ws_v.set(nullptr);
  }

  // The workers of the session before must not run on into this one.
  media_workers_.wait_all_finished(hooks_.workers_end_wait);
  {
    std::lock_guard g(session_lk_);
    if (a.stop->requested()) return interrupted();
    ev.clear();
    buf_v.limpa();
    buf_a.limpa();
    mon_buf.limpa();
    preview_jpg.set(nullptr);
    t0 = now_s();
    state = State::live;
    msg.set("");
  }

  using Worker = void (Engine::*)(const Event&);
  std::vector<std::function<void()>> workers;
  auto add = [&](Worker w) { workers.push_back([this, w, stop = a.stop] { (this->*w)(stop->event()); }); };
  for (Worker w : {&Engine::_a_cap, &Engine::_a_play, &Engine::_mon_play}) add(w);
  workers.push_back([this, stop = a.stop] { _heartbeat(stop); });
  if (voice) add(&Engine::_a_recv);
  if (local)
    for (Worker w : {&Engine::_v_send, &Engine::_v_recv, &Engine::_v_play}) add(w);
  else if (m == Mode::api) add(&Engine::_v_play);
  for (auto& w : workers) {
    if (!media_workers_.spawn(std::move(w))) {
      // Those already running end with the session's stop.
      a.stop->request();
      abandon(a);
      sid.set(nullptr);
      state = State::idle;
      msg.set("falhou: não foi possível iniciar os trabalhadores da sessão");
      return R::ok({});
    }
  }
  a.closers.clear();  // from now on the session owns them, and the stop closes them
  return R::ok({});
}

void Engine::_heartbeat(std::shared_ptr<SessionStop> mine) {
  const Event& stop = mine->event();
  while (!stopping(stop)) {
    if (stop.wait_for(hooks_.heartbeat_period) || ev.is_set()) return;
    Json session_id = sid.get();
    auto client = api.get();
    if (session_id.is_null() || !client) continue;
    Json answer = client->heartbeat(session_id);
    // An answer that comes after this session's stop is news of nothing:
    // another session may be live by now.
    if (stopping(stop)) return;
    // An answer that says nothing usable is no news: the next one follows.
    if (!answer.is_object()) continue;
    if (auto c = answer.find("creditos"); c != answer.end() && !c->is_null()) credits.set(*c);
    if (!member_blank(answer, "ended")) {
      std::lock_guard g(session_lk_);
      if (mine->requested()) return;
      msg.set(kCreditsOut);
      stop_threads_.spawn([this, mine] { (void)stop_session(mine, false); });
      return;
    }
  }
}

bool Engine::settle(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  };
  // A stop thread starts only from a heartbeat, so the stop threads are looked at last.
  return provisioning_.wait_all_finished(left()) && stop_threads_.wait_all_finished(left());
}

Json Engine::parar() { return stop_session(nullptr, false); }

Json Engine::stop_session(const std::shared_ptr<SessionStop>& only, bool quiet_when_idle) {
  std::shared_ptr<SessionStop> stopping_now;
  std::optional<SessionStop::BackendSession> held;
  bool was_idle = false;
  {
    std::lock_guard g(session_lk_);
    stopping_now = session_stop.get();
    // The session it was meant for has been replaced: the new one runs on.
    if (only && stopping_now != only) return Json{{"ok", true}, {"credits", credits.get()}};
    was_idle = state.load() == State::idle;
    if (stopping_now) {
      stopping_now->request();
      // This stop ends the backend session; a start that obtains one only
      // after this sees the request and ends it itself.
      held = stopping_now->take();
    }
  }
  _stop_media();
  if (held) {
    auto answer = end_backend_session(*held);
    if (answer && answer->is_object())
      if (auto left = answer->find("creditos_restantes"); left != answer->end()) credits.set(*left);
  }
  {
    std::lock_guard g(session_lk_);
    // A session started after this stop began is not this stop's to end.
    if (session_stop.get() == stopping_now && !(quiet_when_idle && was_idle)) {
      sid.set(nullptr);
      state = State::idle;
      msg.set(kStopped);
    }
  }
  return Json{{"ok", true}, {"credits", credits.get()}};
}

}  // namespace velmora
