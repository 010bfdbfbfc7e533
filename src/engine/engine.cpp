#include "engine/engine.h"
#include "common/clock.h"

#include "devices/audio_devices.h"
#include "engine/posted_frame.h"

namespace velmora {
namespace {

BackendOptions backend_options(const Constants& C, const EngineHooks& hooks) {
  BackendOptions o;
  o.transport.ca_file = C.CA_FILE;
  if (hooks.readiness_clock_s) o.pacing.clock_s = hooks.readiness_clock_s;
  if (hooks.readiness_pause_s) o.pacing.pause_s = hooks.readiness_pause_s;
  return o;
}

}  // namespace

Engine::Engine(Constants constants, EngineHooks hooks)
    : C(std::move(constants)),
      hooks_(std::move(hooks)),
      account_(C.BACKEND, C.KEYFILE, backend_options(C, hooks_)),
      cams_(hooks_.listar_cameras ? hooks_.listar_cameras() : std::vector<CameraEntry>{}),
      session_(C, hooks_, account_, controls_, figures_) {}

Json Engine::logout() {
  account_.forget();
  // A session that runs, or is being prepared, is ended with the account it
  // began with, so that no metered GPU goes on with nobody to stop it.
  session_.stop_for_logout();
  return Json{{"ok", true}};
}

Result<Json> Engine::devices() const {
  auto mics = nomes_mics();
  if (!mics) return Result<Json>::fail("a lista de dispositivos de áudio não pode ser lida: " + mics.error());
  Json out = Json::object();
  out["cams"] = Json::array();
  for (const auto& c : cams_) out["cams"].push_back(Json{{"i", c.index}, {"name", c.name}});
  out["mics"] = Json::array();
  for (const auto& name : *mics) out["mics"].push_back(Json{{"name", name}});
  return Result<Json>::ok(std::move(out));
}

Json Engine::status() {
  auto s = session_.status();
  std::string timer;
  if (s.state == State::live) timer = format_timer(static_cast<std::int64_t>(now_s() - s.t0));
  Json out;
  out["state"] = to_text(s.state);
  out["msg"] = s.msg;
  out["fps"] = figures_.fps(now_s());
  out["lat_v"] = whole_ms(figures_.lat_v_ms());
  out["lat_a"] = whole_ms(figures_.lat_a_ms());
  out["credits"] = account_.credits();
  out["timer"] = timer;
  out["mode"] = to_text(s.mode);
  // For the control panel, which goes by these rather than by the message's words.
  out["msg_tipo"] = to_text(s.kind);
  out["espera_s"] = s.espera_s;
  // The delays in effect, for the sliders.
  out["atraso_video"] = controls_.video_delay_ms();
  out["atraso_voz"] = controls_.voice_delay_ms();
  out["etapas"] = stages(s.state == State::live);
  out["sincronia_auto"] = controls_.sync_auto();
  return out;
}

Json Engine::stages(bool live) const {
  const double t = now_s();
  // Nothing runs outside a live session, whatever the last one left.
  auto video = live ? figures_.video_stages(t) : VideoStages::Medians{};
  auto voice = live ? figures_.voice_stages(t) : VoiceStages::Medians{};
  auto of = [](const auto& names, const auto& values) {
    Json o = Json::object();
    for (std::size_t i = 0; i < names.size(); ++i) o[std::string(names[i])] = values[i];
    return o;
  };
  const bool both = video[v_total] > 0 && voice[a_total] > 0;
  return Json{{"video", of(kVideoStages, video)},
              {"voz", of(kVoiceStages, voice)},
              {"diferenca", both ? voice[a_total] - video[v_total] : 0}};
}

void Engine::frame_navegador(std::string_view jpg) {
  if (!session_.accepts_posted_frames()) return;
  auto picture = decode_posted_frame(jpg);
  if (picture && session_.accepts_posted_frames()) {
    FrameTimes times;
    times.decoded_s = now_s();
    controls_.video_buffer().por(VideoFrame{std::move(*picture), times});
  }
}

}  // namespace velmora
