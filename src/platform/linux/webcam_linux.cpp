// Cameras and video files on Linux: OpenCV's capture back ends (V4L2 for
// cameras, FFmpeg for files), which live in the capture module so that the
// program loads them only when a session really opens one.

#include <array>
#include <filesystem>
#include <memory>

#include "platform/common/os_backends.h"
#include "platform/linux/capture_module_linux.h"

namespace velmora::platform {
namespace {

// The reasons the module writes: a line or two.
using Error = std::array<char, 512>;

// A webcam of the capture module. Its own read and release are safe from two
// threads; the module's frame is copied out before the next read reuses it.
class ModuleWebcam final : public Webcam {
 public:
  ModuleWebcam(const velmora_capture_api* api, velmora_capture_webcam* cam) : api_(api), cam_(cam) {}
  ~ModuleWebcam() override { api_->destroy(cam_); }
  ModuleWebcam(const ModuleWebcam&) = delete;
  ModuleWebcam& operator=(const ModuleWebcam&) = delete;

  WebcamRead read(cv::Mat& frame) override {
    velmora_capture_frame got{};
    Error why{};
    switch (api_->read(cam_, &got, why.data(), why.size())) {
      case VELMORA_CAPTURE_FRAME:
        frame = cv::Mat(got.height_px, got.width_px, CV_8UC3, const_cast<unsigned char*>(got.data), got.row_bytes)
                    .clone();
        return WebcamRead::frame();
      case VELMORA_CAPTURE_GONE:
        return WebcamRead::gone(why.data());
      default:
        return WebcamRead::none_yet();
    }
  }
  void release() override { api_->release(cam_); }

 private:
  const velmora_capture_api* api_;
  velmora_capture_webcam* cam_;
};

template <class Open>
Result<std::shared_ptr<Webcam>> open_through_module(Open open) {
  using R = Result<std::shared_ptr<Webcam>>;
  auto api = capture_module();
  if (!api) return R::fail(api.error());
  Error error{};
  velmora_capture_webcam* cam = open(*api, error);
  if (cam == nullptr) return R::fail(error.data());
  return R::ok(std::make_shared<ModuleWebcam>(*api, cam));
}

}  // namespace

Result<std::shared_ptr<Webcam>> open_camera(int index) {
  return open_through_module([index](const velmora_capture_api* api, Error& error) {
    return api->open_camera(index, error.data(), error.size());
  });
}

Result<std::shared_ptr<Webcam>> open_video_webcam(const std::filesystem::path& file) {
  return open_through_module([&file](const velmora_capture_api* api, Error& error) {
    return api->open_file(file.c_str(), error.data(), error.size());
  });
}

Result<Done> check_video_file(const std::filesystem::path& file) {
  auto api = capture_module();
  if (!api) return Result<Done>::fail(api.error());
  Error error{};
  if ((*api)->check_file(file.c_str(), error.data(), error.size()) == 0) return Result<Done>::fail(error.data());
  return Result<Done>::ok({});
}

}  // namespace velmora::platform
