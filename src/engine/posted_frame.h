#pragma once
// A frame posted by the control panel in mode "api": its picture decoded and
// brought to the virtual camera's size.

#include <optional>
#include <string_view>

#include <opencv2/core/mat.hpp>

namespace velmora {

inline constexpr int kFrameWidth = 640;
inline constexpr int kFrameHeight = 480;
// The largest side of a posted picture that is decoded at all.
inline constexpr int kMaxPostedSide = 4096;

// The body's picture at 640 by 480, 3-channel BGR; nothing for a body that is
// not a JPEG picture of at most kMaxPostedSide on either side, or that the
// decoder refuses as damaged.
std::optional<cv::Mat> decode_posted_frame(std::string_view body);

}  // namespace velmora
