#pragma once
// A virtual camera that appends every frame to a YUV4MPEG2 file, which common
// players play: for tests, demonstrations and recordings.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/close_gate.h"
#include "platform/virtual_camera.h"

namespace velmora::platform {

// The stream header a file of this size and rate starts with.
std::string y4m_header(int width_px, int height_px, int fps);

class Y4mFacility final : public VirtualCameraFacility {
 public:
  explicit Y4mFacility(std::filesystem::path file);
  std::string name() const override;
  // Usable when the file can be made or written in its folder.
  Result<Done> probe() const override;
  // Every camera name gives the same file. A file that already holds a stream
  // of this size and rate is continued; anything else in it is left alone.
  Result<std::shared_ptr<VirtualCamera>> open(const std::string& device_name, int width_px, int height_px,
                                              int fps) const override;

 private:
  std::filesystem::path file_;
};

class Y4mCamera final : public VirtualCamera {
 public:
  Y4mCamera(std::FILE* out, int width_px, int height_px);
  ~Y4mCamera() override;
  // Converts the blue-green-red frame to I420 and appends it.
  bool send(const cv::Mat& bgr) override;
  void close() override;

 private:
  std::FILE* out_;
  int width_px_;
  int height_px_;
  std::vector<std::uint8_t> frame_;  // "FRAME\n" and the picture, written in one go
  CloseGate gate_;
};

}  // namespace velmora::platform
