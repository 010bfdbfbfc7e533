#pragma once
// JPEG pictures of the video relay through TurboJPEG: the same codec that
// OpenCV's imgcodecs wraps, without the image formats that come with it
// (GDAL alone touches megabytes at its first use) and with a faster decoder.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace velmora {

inline constexpr int kWireQuality = 80;     // what the face service gets
inline constexpr int kPreviewQuality = 55;  // what the control panel shows
inline constexpr int kPreviewWidthPx = 320;
inline constexpr int kPreviewHeightPx = 240;

// A 3-channel blue-green-red picture as JPEG at `quality` (1 to 100) with
// 4:2:0 chroma, as OpenCV writes it; empty when it cannot be encoded.
std::vector<std::uint8_t> encode_jpeg(const cv::Mat& bgr, int quality);

// The width and height a JPEG picture's header gives; nothing when the bytes
// do not start as a JPEG picture. Reads the header only.
std::optional<cv::Size> jpeg_size(std::span<const std::uint8_t> jpg);

// A JPEG picture as 3 channels in blue-green-red order (a grey one too);
// empty when the bytes are not a picture that can be decoded.
cv::Mat decode_jpeg(std::span<const std::uint8_t> jpg);

// The control panel's preview of a blue-green-red frame: 320 by 240 at
// quality 55; empty when it cannot be encoded.
std::vector<std::uint8_t> preview_jpeg(const cv::Mat& bgr);

}  // namespace velmora
