#pragma once
// The system's list of video input devices, in the order the webcam capture
// numbers them. One backend per OS: V4L2 on Linux, DirectShow on Windows.

#include <string>
#include <vector>

#include "common/result.h"

namespace velmora::platform {

// A video input device: the index by which the webcam capture opens it, and
// the name the device gives.
struct VideoInput {
  int index = 0;
  std::string name;
  bool operator==(const VideoInput&) const = default;
};

// The devices that can capture video, in device order; an empty list when
// there are none, a failure when the system's list cannot be read.
Result<std::vector<VideoInput>> video_inputs();

}  // namespace velmora::platform
