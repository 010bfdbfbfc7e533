#pragma once
// The demo face service's work on one stream: each webcam frame comes back
// 640 by 480 with every face found replaced by the reference face, blended in
// at its edges; a frame with no face shows the reference in a corner.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include "common/result.h"

namespace velmora::demo {

using Bytes = std::vector<std::uint8_t>;

// The frontal face cascade that opencv-data installs.
std::filesystem::path default_face_cascade();

class FaceTransform {
 public:
  static Result<std::unique_ptr<FaceTransform>> make(const std::filesystem::path& cascade);

  // The picture whose face goes in; its largest face, or the middle of the
  // picture when none is found. An empty picture means no reference.
  void set_reference(const cv::Mat& picture);
  // One JPEG frame in, one 640 by 480 JPEG out; a message that is not a JPEG
  // picture, or whose header claims more than kMaxPostedSide on a side, fails
  // before anything is decoded.
  Result<Bytes> transform(const Bytes& jpeg);
  // The faces found in a picture, largest first.
  std::vector<cv::Rect> faces(const cv::Mat& bgr);

 private:
  cv::CascadeClassifier cascade_;
  cv::Mat reference_;  // the reference face alone, or empty
};

}  // namespace velmora::demo
