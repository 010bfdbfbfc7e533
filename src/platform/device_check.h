#pragma once
// The device check: what a session needs from this computer, one line per
// need, with the command that fixes what is missing.

#include <string>
#include <vector>

namespace velmora::platform {

struct DeviceCheck {
  std::string id;      // a stable key for the control panel: "janela", "camera_virtual", "cabo", ...
  std::string item;    // what was checked, as the user reads it
  bool ok = false;
  std::string detail;  // what was found
  std::string fix;     // the command that fixes it; "" when ok or when nothing can be run
  std::vector<std::string> modes;  // the session modes ("gpu", "api", "voz") that cannot work without it
};

}  // namespace velmora::platform
