#pragma once
// The one object the control server talks to: the operations of the routes,
// each answered by the part that owns what it is about — the account, the
// live controls and their buffers, the session, and the relays' figures.

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "devices/camera_entry.h"
#include "engine/account.h"
#include "engine/constants.h"
#include "engine/live_controls.h"
#include "engine/relay_figures.h"
#include "engine/session.h"

namespace velmora {

class Engine {
 public:
  explicit Engine(Constants constants, EngineHooks hooks = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Account and personas ----
  Json auth(const Json& auth_mode, const Json& email, const Json& senha) { return account_.auth(auth_mode, email, senha); }
  Json me() { return account_.me(); }
  // Forgets the account key, on disk too, and stops what runs with the
  // account it began with.
  Json logout();
  Json personas() { return account_.personas(); }
  Json criar_persona(const Json& dados) { return account_.criar_persona(dados); }
  Json apagar_persona(const Json& pid) { return account_.apagar_persona(pid); }
  // Saves `sync_ms` as the persona's video delay: {"ok": true, "id": ...}
  // with the id it has from then on.
  Json salvar_sync(const Json& pid, const Json& sync_ms) { return account_.salvar_sync(pid, sync_ms); }

  // ---- Devices ----
  // {"cams": [{"i", "name"}...], "mics": [{"name"}...]}: the cameras listed at
  // start-up and the microphones PortAudio lists now. Fails when the audio
  // device list cannot be read.
  Result<Json> devices() const;

  // ---- The session ----
  Result<Json> start(const Json& pid, const Json& cam_i, const Json& mic_name, const Json& mode) {
    return session_.start(pid, cam_i, mic_name, mode);
  }
  Json parar() { return session_.parar(); }
  void _stop_media() { session_._stop_media(); }
  bool settle(std::chrono::milliseconds timeout) { return session_.settle(timeout); }
  std::size_t media_workers_running() const { return session_.media_workers_running(); }
  bool wait_media_workers_ended(std::chrono::milliseconds timeout) { return session_.wait_media_workers_ended(timeout); }

  // ---- Live controls and status ----
  Result<Json> sync(const Json& video, const Json& voz) { return controls_.sync(video, voz); }
  Json set_monitor(const Json& on) { return controls_.set_monitor(on); }
  Json set_sync_auto(const Json& on) { return controls_.set_sync_auto(on); }
  Json status();

  // ---- Mode "api" ----
  // A frame posted by the control panel: the raw JPEG body.
  void frame_navegador(std::string_view jpg);
  Json fal_token() { return account_.fal_token(); }
  // The preview of the last frame played; null before the first.
  JpegBytes preview() const { return figures_.preview(); }

  const Constants C;

  // The parts, for the tests that look at one of them through the engine.
  Account& account() { return account_; }
  LiveControls& controls() { return controls_; }
  RelayFigures& figures() { return figures_; }
  Session& session() { return session_; }
  const std::vector<CameraEntry>& cams() const { return cams_; }

 private:
  // The status's "etapas": each path's stages, their medians of the last
  // seconds while `live`, 0 otherwise.
  Json stages(bool live) const;

  const EngineHooks hooks_;
  Account account_;
  LiveControls controls_;
  RelayFigures figures_;
  std::vector<CameraEntry> cams_;  // taken once while the engine is built, read freely after
  // Last: its threads end before the parts they use go.
  Session session_;
};

}  // namespace velmora
