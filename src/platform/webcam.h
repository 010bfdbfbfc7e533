#pragma once
// The webcam of a session: frames in blue-green-red order, from the camera at
// an index, or from a stand-in for machines without one.

#include <filesystem>
#include <memory>

#include <opencv2/core/mat.hpp>

#include "common/result.h"

namespace velmora::platform {

class Webcam {
 public:
  virtual ~Webcam() = default;
  // Waits for the camera's next frame; false when it gave none. One reader at
  // a time: a read while another is under way gives no frame.
  virtual bool read(cv::Mat& frame) = 0;
  // Releases the camera. A read under way either finishes first or fails; the
  // release itself never waits for it.
  virtual void release() = 0;
};

// What the session's webcam is (VELMORA_WEBCAM).
struct WebcamSource {
  enum class Kind { camera, test_pattern, file };
  Kind kind = Kind::camera;
  std::filesystem::path file;  // with Kind::file: a video played in a loop at its own rate
};

inline constexpr int webcam_width_px = 640;
inline constexpr int webcam_height_px = 480;

// Opens camera `index` at a requested 640 by 480, or the stand-in `source`
// names (the index is then unused). Whether a camera really opened is not
// checked: one that did not gives no frames. A video file that cannot be
// played is a failure.
Result<std::shared_ptr<Webcam>> open_webcam(int index, const WebcamSource& source);

// Whether `file` is a video this system can play: it opens and gives a frame.
Result<Done> check_video_file(const std::filesystem::path& file);

}  // namespace velmora::platform
