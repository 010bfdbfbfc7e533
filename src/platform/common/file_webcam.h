#pragma once
// A video file standing in for the webcam: played in a loop at its own frame
// rate, each frame stretched to the 640 by 480 a camera is asked for.

#include <filesystem>
#include <memory>

#include <opencv2/videoio.hpp>

#include "platform/common/close_gate.h"
#include "platform/common/frame_pacer.h"
#include "platform/webcam.h"

namespace velmora::platform {

class FileWebcam final : public Webcam {
 public:
  // Fails when the file does not open as a video.
  static Result<std::shared_ptr<Webcam>> open(const std::filesystem::path& file);

  FileWebcam(std::filesystem::path file, cv::VideoCapture cap, double fps);
  // Waits until the next frame is due; a release ends the wait at once. Gone
  // once the file no longer plays from the top.
  WebcamRead read(cv::Mat& frame) override;
  void release() override;

 private:
  WebcamRead next_frame(cv::Mat& got);

  std::filesystem::path file_;
  cv::VideoCapture cap_;
  FramePacer pacer_;
  CloseGate gate_;
};

}  // namespace velmora::platform
