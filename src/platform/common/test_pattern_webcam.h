#pragma once
// A synthetic webcam for machines without one: colour bars, a moving block and
// the time of day to the millisecond, at a fixed frame rate.

#include <cstdint>

#include "platform/common/close_gate.h"
#include "platform/common/frame_pacer.h"
#include "platform/webcam.h"

namespace velmora::platform {

class TestPatternWebcam final : public Webcam {
 public:
  explicit TestPatternWebcam(double fps = webcam_fps);

  // Waits until the next frame is due; a release ends the wait at once.
  WebcamRead read(cv::Mat& frame) override;
  void release() override;

 private:
  cv::Mat draw(std::int64_t frame_no) const;

  cv::Mat bars_;
  FramePacer pacer_;
  std::int64_t frame_no_ = 0;
  CloseGate gate_;
};

}  // namespace velmora::platform
