// The camera list on Windows: DirectShow's video input devices, numbered in
// the order the webcam capture's DirectShow back end numbers them.

#include "platform/camera_list.h"
#include "platform/windows/directshow_windows.h"

namespace velmora::platform {

Result<std::vector<VideoInput>> video_inputs() {
  auto devices = directshow::video_input_devices();
  if (!devices) return Result<std::vector<VideoInput>>::fail(devices.error());
  std::vector<VideoInput> out;
  for (auto& d : *devices) out.push_back(VideoInput{d.index, std::move(d.name)});
  return Result<std::vector<VideoInput>>::ok(std::move(out));
}

}  // namespace velmora::platform
