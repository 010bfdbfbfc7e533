#pragma once
// The picture work of one frame on the client: the JPEG the face service is
// sent, the picture its answer decodes to, and the control panel's preview.

#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace velmora {

inline constexpr int kWireQuality = 80;     // what the face service gets
inline constexpr int kPreviewQuality = 55;  // what the control panel shows
inline constexpr int kPreviewWidthPx = 320;
inline constexpr int kPreviewHeightPx = 240;

// `bgr` (8-bit, 3 channels) as a JPEG of this quality; empty when it cannot be encoded.
std::vector<std::uint8_t> encode_jpeg(const cv::Mat& bgr, int quality);

// The blue-green-red picture of a JPEG; empty when the bytes are none.
cv::Mat decode_jpeg(std::span<const std::uint8_t> jpg);

// The preview of a blue-green-red frame: 320 by 240, JPEG quality 55.
std::vector<std::uint8_t> preview_jpeg(const cv::Mat& bgr);

}  // namespace velmora
