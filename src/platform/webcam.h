#pragma once
// The webcam of a session: frames in blue-green-red order.

#include <opencv2/core/mat.hpp>

namespace velmora::platform {

class Webcam {
 public:
  virtual ~Webcam() = default;
  // Waits for the camera's next frame; false when it gave none.
  virtual bool read(cv::Mat& frame) = 0;
  // Releases the camera. A read under way either finishes first or fails.
  virtual void release() = 0;
};

}  // namespace velmora::platform
