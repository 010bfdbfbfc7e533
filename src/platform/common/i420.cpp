#include "platform/common/i420.h"

#include <opencv2/imgproc.hpp>

namespace velmora::platform {

bool rgb_to_i420(const cv::Mat& rgb, int width_px, int height_px, std::uint8_t* out) {
  if (rgb.empty() || rgb.type() != CV_8UC3 || !i420_size_ok(width_px, height_px)) return false;
  try {
    cv::Mat sized = rgb;
    if (rgb.cols != width_px || rgb.rows != height_px)
      cv::resize(rgb, sized, cv::Size(width_px, height_px));
    cv::Mat dst(height_px * 3 / 2, width_px, CV_8UC1, out);
    cv::cvtColor(sized, dst, cv::COLOR_RGB2YUV_I420);
    // cvtColor reallocates instead of failing when it does not like `dst`.
    return dst.data == out;
  } catch (const cv::Exception&) {
    return false;
  }
}

}  // namespace velmora::platform
