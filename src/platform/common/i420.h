#pragma once
// Blue-green-red pictures as planar 4:2:0 YUV (I420: Y, then U, then V;
// BT.601 video range), the form both the loopback device and y4m files take.

#include <cstddef>
#include <cstdint>

#include <opencv2/core/mat.hpp>

namespace velmora::platform {

inline std::size_t i420_bytes(int width_px, int height_px) {
  return static_cast<std::size_t>(width_px) * static_cast<std::size_t>(height_px) * 3 / 2;
}

// Whether a camera can take frames of this size: I420 halves both sides.
inline bool i420_size_ok(int width_px, int height_px) {
  return width_px > 0 && height_px > 0 && width_px % 2 == 0 && height_px % 2 == 0;
}

// Converts `bgr` (8-bit, 3 channels, OpenCV's blue-green-red order) into the
// i420_bytes() at `out`, stretching it to width_px by height_px first when
// its size differs. False when `bgr` is not such a picture.
bool bgr_to_i420(const cv::Mat& bgr, int width_px, int height_px, std::uint8_t* out);

}  // namespace velmora::platform
