// The camera list on Linux: the V4L2 nodes that capture video, from sysfs and
// VIDIOC_QUERYCAP.

#include "platform/linux/camera_list_linux.h"

#include <linux/videodev2.h>

#include <string>

namespace velmora::platform {
namespace v4l2 {

bool captures_video(std::uint32_t caps) {
  constexpr std::uint32_t capture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE;
  constexpr std::uint32_t m2m = V4L2_CAP_VIDEO_M2M | V4L2_CAP_VIDEO_M2M_MPLANE;
  return (caps & capture) != 0 && (caps & m2m) == 0;
}

Result<std::vector<VideoInput>> list_capture_nodes(const Roots& roots, const CapabilitySource& caps) {
  using R = Result<std::vector<VideoInput>>;
  auto devices = video_devices(roots);
  if (!devices) return R::fail(devices.error());
  std::vector<VideoInput> out;
  for (const auto& device : *devices) {
    auto bits = caps(device.node);
    if (!bits) return R::fail(bits.error());
    if (!captures_video(*bits)) continue;
    auto name = attribute(device, "name");
    if (!name) return R::fail(name.error());
    out.push_back(VideoInput{device.number, std::move(*name)});
  }
  return R::ok(std::move(out));
}

}  // namespace v4l2

Result<std::vector<VideoInput>> video_inputs() { return v4l2::list_capture_nodes({}, v4l2::query_device_caps); }

}  // namespace velmora::platform
