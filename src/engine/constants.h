#pragma once
// The values the program fixes while it loads and never changes afterwards.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/virtual_camera.h"
#include "platform/webcam.h"

namespace velmora {

struct Constants {
  std::string BACKEND;                       // base URL of the backend, path "/api"
  int PORT = 8770;                           // the control server's port
  std::pair<std::string, std::string> UA{"User-Agent", "Mozilla/5.0"};  // header of the uploads
  std::filesystem::path KEYFILE;             // the account key file
  int SR = 16000;                            // audio samples per second
  bool TEM_VCAM = false;                     // the virtual camera facility could be loaded
  std::string VCAM_MOTIVO;                   // why it could not (the probe's reason); empty when it could
  // The facility the session's virtual camera is opened with; probed once at
  // start-up into TEM_VCAM and VCAM_MOTIVO.
  std::shared_ptr<platform::VirtualCameraFacility> VCAM =
      platform::virtual_camera_facility({platform::VirtualCameraChoice::Kind::none, {}});
  platform::WebcamSource WEBCAM;             // what the session's webcam is
  std::optional<std::filesystem::path> CA_FILE;  // extra certificate authorities to trust
};

}  // namespace velmora
