#include "engine/posted_frame.h"

#include <cstdint>
#include <memory>

#include <turbojpeg.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/jpeg.h"

namespace velmora {
namespace {

// A few bytes of header can claim a picture of gigabytes, which the decoder
// would allocate before it finds the data missing: the size is read first.
bool jpeg_of_sensible_size(std::string_view body) {
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return false;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), reinterpret_cast<const unsigned char*>(body.data()),
                          static_cast<unsigned long>(body.size()), &width, &height, &subsampling, &colorspace) != 0)
    return false;
  return width > 0 && height > 0 && width <= kMaxPostedSide && height <= kMaxPostedSide;
}

}  // namespace

std::optional<cv::Mat> decode_posted_frame(std::string_view body) {
  if (body.empty() || !jpeg_of_sensible_size(body)) return std::nullopt;
  // A damaged body gives no picture and is dropped.
  cv::Mat picture = decode_jpeg({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  if (picture.empty()) return std::nullopt;
  if (picture.cols != kFrameWidth || picture.rows != kFrameHeight) {
    cv::Mat stretched;
    cv::resize(picture, stretched, cv::Size(kFrameWidth, kFrameHeight));
    picture = stretched;
  }
  return picture;
}

}  // namespace velmora
