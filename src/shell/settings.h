#pragma once
// The program's settings, read once at start-up from the environment.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/virtual_camera.h"
#include "platform/webcam.h"

namespace velmora {

struct Settings {
  enum class Window { automatic, none, browser };

  std::string backend;                        // VELMORA_BACKEND
  std::optional<std::filesystem::path> ca_file;  // VELMORA_CA_FILE
  int port = 8770;                            // VELMORA_PORT
  Window window = Window::automatic;          // VELMORA_WINDOW
  std::filesystem::path browser;              // with Window::browser
  platform::WebcamSource webcam;              // VELMORA_WEBCAM
  platform::VirtualCameraChoice vcam;         // VELMORA_VCAM
};

// Looks a variable up; nothing when it is not set.
using Environment = std::function<std::optional<std::string>(const char* name)>;
Environment process_environment();

// The settings, or one line saying which setting is wrong and why.
Result<Settings> read_settings(const Environment& env);

// The virtual camera facility in use and whether it can be used, for the
// user: its name, then "(disponível)" or "(indisponível: " and `motivo`.
std::string virtual_camera_state(const platform::VirtualCameraFacility& vcam, const std::string& motivo);

// What `velmora --help` prints, ending with the state of the virtual camera
// that VELMORA_VCAM in `env` chooses (probed; nothing is made).
std::string help_text(const Environment& env);

// How the camera list names the stand-in for every camera; "" when the cameras are used.
std::string camera_substituta(const platform::WebcamSource& webcam);

}  // namespace velmora
