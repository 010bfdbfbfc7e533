#pragma once
// The device check as the program runs it, for these settings: every line
// for `velmora --check` and for the control panel's card ("/api/checagem").

#include <string>
#include <vector>

#include "backend/https_exchange.h"
#include "common/json.h"
#include "platform/device_check.h"
#include "platform/virtual_camera.h"
#include "shell/settings.h"

namespace velmora {

// Every line; the sound lines need a live PortAudioSession.
std::vector<platform::DeviceCheck> checagem(const Settings& settings, const platform::VirtualCameraFacility& vcam);

// The backend answers over HTTPS with a certificate this program trusts.
platform::DeviceCheck check_backend(const std::string& backend_url, const backend::Transport& transport);

// {"verificacoes": [{"id", "item", "ok", "detalhe", "correcao"}...], "bloqueios": {mode: why}}.
Json checagem_json(const std::vector<platform::DeviceCheck>& lines);
// One line each, ✓ or ✗, and under each ✗ the command that fixes it.
std::string checagem_text(const std::vector<platform::DeviceCheck>& lines);

}  // namespace velmora
