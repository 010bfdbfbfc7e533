#pragma once
// DirectShow's video input devices, in device order: the camera list and the
// virtual camera's lookup by name both read them. Built only for Windows.

#include <string>
#include <vector>

#include "common/result.h"

namespace velmora::platform::directshow {

struct Device {
  int index = 0;       // position in DirectShow's list, as the webcam capture numbers it
  std::string name;    // FriendlyName
  std::string clsid;   // the filter's class, "{...}"; empty for devices that give none
};

// Every video input device in device order; an empty list when there are none.
Result<std::vector<Device>> video_input_devices();

}  // namespace velmora::platform::directshow
