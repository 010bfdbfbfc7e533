#include "engine/posted_frame.h"

#include <cstdint>
#include <span>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/jpeg.h"

namespace velmora {

std::optional<cv::Mat> decode_posted_frame(std::string_view body) {
  std::span<const std::uint8_t> jpg(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  // A few bytes of header can claim a picture of gigabytes, which the decoder
  // would allocate before it finds the data missing: the size is read first.
  auto size = jpeg_size(jpg);
  if (!size || size->width > kMaxPostedSide || size->height > kMaxPostedSide) return std::nullopt;
  // A damaged body gives no picture and is dropped.
  cv::Mat picture = decode_jpeg(jpg);
  if (picture.empty()) return std::nullopt;
  if (picture.cols != kFrameWidth || picture.rows != kFrameHeight) {
    cv::Mat stretched;
    cv::resize(picture, stretched, cv::Size(kFrameWidth, kFrameHeight));
    picture = stretched;
  }
  return picture;
}

}  // namespace velmora
