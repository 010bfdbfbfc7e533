#pragma once
// The virtual camera on Linux: a v4l2loopback device, found by its card label,
// fed planar 4:2:0 frames that browsers and video-call programs take.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/common/close_gate.h"
#include "platform/linux/v4l2_sysfs_linux.h"
#include "platform/virtual_camera.h"

namespace velmora::platform {

// The node of the video device whose name (a loopback device's card_label) is
// exactly `name`; the lowest-numbered one when several are.
Result<std::filesystem::path> find_video_device(const std::string& name, const v4l2::Roots& roots);

class V4l2LoopbackFacility final : public VirtualCameraFacility {
 public:
  explicit V4l2LoopbackFacility(v4l2::Roots roots = {});
  std::string name() const override;
  // Usable when the v4l2loopback module is loaded.
  Result<Done> probe() const override;
  Result<std::shared_ptr<VirtualCamera>> open(const std::string& device_name, int width_px, int height_px,
                                              int fps) const override;

 private:
  v4l2::Roots roots_;
};

class V4l2LoopbackCamera final : public VirtualCamera {
 public:
  // Takes `fd`, a loopback device already set to I420 at this size.
  V4l2LoopbackCamera(int fd, int width_px, int height_px);
  ~V4l2LoopbackCamera() override;
  // Converts the blue-green-red frame to I420. A frame the device cannot take
  // at once is dropped, not waited for.
  bool send(const cv::Mat& bgr) override;
  void close() override;

 private:
  int fd_;
  int width_px_;
  int height_px_;
  std::vector<std::uint8_t> frame_;
  CloseGate gate_;
};

}  // namespace velmora::platform
