#include "platform/common/capture_webcam.h"

#include <chrono>
#include <string>

namespace velmora::platform {
namespace {

// A camera that gives nothing answers at once; the pause keeps a reader that
// asks again straight away from spinning on it.
constexpr auto no_frame_pause = std::chrono::milliseconds(33);

}  // namespace

Result<std::shared_ptr<Webcam>> CaptureWebcam::open(int index, int api) {
  auto cam = std::make_shared<CaptureWebcam>();
  if (index < 0) return Result<std::shared_ptr<Webcam>>::ok(cam);
  try {
    cam->cap_.open(index, api);
    cam->cap_.set(cv::CAP_PROP_FRAME_WIDTH, webcam_width_px);
    cam->cap_.set(cv::CAP_PROP_FRAME_HEIGHT, webcam_height_px);
  } catch (const cv::Exception& e) {
    return Result<std::shared_ptr<Webcam>>::fail("câmera " + std::to_string(index) + ": " + e.what());
  }
  return Result<std::shared_ptr<Webcam>>::ok(cam);
}

CaptureWebcam::~CaptureWebcam() {
  if (gate_.close()) release_device();
}

bool CaptureWebcam::read(cv::Mat& frame) {
  if (!gate_.enter()) return false;
  // Into a fresh picture: the caller may still share the previous one.
  cv::Mat got;
  try {
    if (cap_.isOpened()) cap_.read(got);
  } catch (const cv::Exception&) {
    got.release();
  }
  if (got.empty()) gate_.wait_until(CloseGate::Clock::now() + no_frame_pause);
  if (gate_.leave()) {
    release_device();
    return false;
  }
  if (got.empty()) return false;
  frame = got;
  return true;
}

void CaptureWebcam::release() {
  if (gate_.close()) release_device();
}

void CaptureWebcam::release_device() {
  try {
    cap_.release();
  } catch (const cv::Exception&) {
    // Nothing more can be done with a camera that fails to let go.
  }
}

}  // namespace velmora::platform
