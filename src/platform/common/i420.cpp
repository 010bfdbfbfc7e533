#include "platform/common/i420.h"

#include <opencv2/imgproc.hpp>

namespace velmora::platform {

bool bgr_to_i420(const cv::Mat& bgr, int width_px, int height_px, std::uint8_t* out) {
  if (bgr.empty() || bgr.type() != CV_8UC3 || !i420_size_ok(width_px, height_px)) return false;
  try {
    cv::Mat sized = bgr;
    if (bgr.cols != width_px || bgr.rows != height_px)
      cv::resize(bgr, sized, cv::Size(width_px, height_px));
    cv::Mat dst(height_px * 3 / 2, width_px, CV_8UC1, out);
    // Straight from OpenCV's order: the same bytes as swapping to red-green-blue first, one pass fewer.
    cv::cvtColor(sized, dst, cv::COLOR_BGR2YUV_I420);
    // cvtColor reallocates instead of failing when it does not like `dst`.
    return dst.data == out;
  } catch (const cv::Exception&) {
    return false;
  }
}

}  // namespace velmora::platform
