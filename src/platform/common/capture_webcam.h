#pragma once
// A camera opened through one of OpenCV's capture back ends.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/videoio.hpp>

#include "platform/common/close_gate.h"
#include "platform/webcam.h"

namespace velmora::platform {

class CaptureWebcam final : public Webcam {
 public:
  // Why the device behind the capture is not there any more (unplugged);
  // nothing while it is. Asked only after a read that gave no frame.
  using Presence = std::function<std::optional<std::string>()>;

  // Failed reads in a row, with the device still there, after which the
  // camera counts as gone: at the pause below, some three seconds of a camera
  // that fails at once. A slow camera's read waits for its frame and fails
  // only after the back end's own time-out, so it is never taken for gone.
  static constexpr int failed_reads_before_gone = 90;
  // A camera that gives nothing answers at once; the pause keeps a reader
  // that asks again straight away from spinning on it.
  static constexpr std::chrono::milliseconds no_frame_pause{33};

  // Opens camera `index` through OpenCV back end `api`, then asks for 640 by
  // 480. A negative index names no camera. A camera that does not open still
  // gives a webcam, whose reads are gone.
  static Result<std::shared_ptr<Webcam>> open(int index, int api, Presence presence = {});

  // Over a capture already opened; `what` names it in the reasons.
  CaptureWebcam(cv::VideoCapture cap, std::string what, Presence presence,
                std::chrono::milliseconds pause = no_frame_pause);
  ~CaptureWebcam() override;
  WebcamRead read(cv::Mat& frame) override;
  void release() override;

 private:
  WebcamRead failed_read();
  void release_device();

  cv::VideoCapture cap_;
  std::string what_;
  Presence presence_;
  std::chrono::milliseconds pause_;
  int failed_in_a_row_ = 0;  // only the one reader the gate lets in touches it
  CloseGate gate_;
};

}  // namespace velmora::platform
