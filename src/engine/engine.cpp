#include "engine/engine.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "backend/client_api.h"
#include "engine/media_stream.h"
#include "platform/virtual_camera.h"
#include "platform/webcam.h"

namespace velmora {

std::string_view to_text(State s) {
  switch (s) {
    case State::idle: return "idle";
    case State::provisioning: return "provisioning";
    case State::live: return "live";
  }
  return "idle";
}

std::string_view to_text(Mode m) {
  switch (m) {
    case Mode::voz: return "voz";
    case Mode::gpu: return "gpu";
    case Mode::api: return "api";
  }
  return "gpu";
}

std::string format_timer(std::int64_t s) {
  if (s < 0) s = 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s % 3600 / 60), static_cast<long long>(s % 60));
  return text;
}

Engine::Engine(Constants constants, EngineHooks hooks) : C(std::move(constants)), hooks_(std::move(hooks)) {
  _load_account();
  // Last, once every other field has its initial value.
  if (hooks_.listar_cameras) cams = hooks_.listar_cameras();
}

Engine::~Engine() {
  // Every thread of the engine ends before the fields it uses go.
  if (auto s = session_stop.get()) s->request();
  _stop_media();
  provisioning_.join_all();
  stop_threads_.join_all();
  media_workers_.join_all();
}

void Engine::_stop_media() {
  ev.set();
  if (auto mine = session_stop.get()) mine->request();
  // The handles are taken out at once: a session started after this stop
  // began opens its own, and they are not this stop's to close. The workers
  // hold their own references, so nothing goes while one of them still uses it.
  auto face = ws_f.exchange(nullptr);
  auto voice = ws_v.exchange(nullptr);
  auto webcam = cap.exchange(nullptr);
  auto camera = vcam.exchange(nullptr);
  // Gives the workers a moment to see the event before their devices go.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  auto close_each = [](auto handle, auto close) {
    if (!handle) return;
    try {
      close(*handle);
    } catch (...) {
      // A close that fails must not keep the next one from being made.
    }
  };
  close_each(face, [](MediaStream& s) { s.close(); });
  close_each(voice, [](MediaStream& s) { s.close(); });
  close_each(webcam, [](platform::Webcam& w) { w.release(); });
  close_each(camera, [](platform::VirtualCamera& v) { v.close(); });
  buf_v.limpa();
  buf_a.limpa();
}

void Engine::worker_failed(const Event& stop, std::string_view what, const std::string& why) {
  if (stopping(stop) || state.load() != State::live) return;
  msg.set(std::string(what) + why);
}

Result<Json> Engine::sync(const Json& video, const Json& voz) {
  auto v = to_whole(video);
  if (!v) return Result<Json>::fail("\"video\" não é um número inteiro");
  auto a = to_whole(voz);
  if (!a) return Result<Json>::fail("\"voz\" não é um número inteiro");
  extra_v = *v;
  extra_a = *a;
  buf_v.set_atraso(static_cast<double>(*v) / 1000.0);
  buf_a.set_atraso(static_cast<double>(*a) / 1000.0);
  mon_buf.set_atraso(static_cast<double>(*a) / 1000.0);
  return Result<Json>::ok(Json{{"ok", true}});
}

Json Engine::set_monitor(const Json& on) {
  bool value = truthy(on);
  monitor = value;
  if (!value) mon_buf.limpa();
  return Json{{"ok", true}};
}

Json Engine::status() {
  // Latencies go to the nearest whole millisecond, halves to the even one.
  auto whole_ms = [](double ms) { return static_cast<std::int64_t>(std::nearbyint(ms)); };
  State s = state.load();
  std::string timer;
  if (s == State::live) timer = format_timer(static_cast<std::int64_t>(now_s() - t0.load()));
  Json out;
  out["state"] = to_text(s);
  out["msg"] = msg.get();
  out["fps"] = fps.load();
  out["lat_v"] = whole_ms(lat_v.load());
  out["lat_a"] = whole_ms(lat_a.load());
  out["credits"] = credits.get();
  out["timer"] = timer;
  out["mode"] = to_text(mode.load());
  return out;
}

}  // namespace velmora
