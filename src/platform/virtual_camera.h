#pragma once
// The virtual camera that the video-call program picks the picture up from.

#include <opencv2/core/mat.hpp>

namespace velmora::platform {

class VirtualCamera {
 public:
  virtual ~VirtualCamera() = default;
  // Hands one red-green-blue frame over; false when the device refused it.
  virtual bool send(const cv::Mat& rgb) = 0;
  // Closes the device. A send under way either finishes first or fails.
  virtual void close() = 0;
};

}  // namespace velmora::platform
