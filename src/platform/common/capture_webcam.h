#pragma once
// A camera opened through one of OpenCV's capture back ends.

#include <memory>

#include <opencv2/videoio.hpp>

#include "platform/common/close_gate.h"
#include "platform/webcam.h"

namespace velmora::platform {

class CaptureWebcam final : public Webcam {
 public:
  // Opens camera `index` through OpenCV back end `api`, then asks for 640 by
  // 480. A negative index names no camera: the webcam gives no frames.
  static Result<std::shared_ptr<Webcam>> open(int index, int api);

  ~CaptureWebcam() override;
  bool read(cv::Mat& frame) override;
  void release() override;

 private:
  void release_device();

  cv::VideoCapture cap_;
  CloseGate gate_;
};

}  // namespace velmora::platform
