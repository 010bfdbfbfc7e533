#pragma once
// The webcam of a session: frames in blue-green-red order, from the camera at
// an index, or from a stand-in for machines without one.

#include <filesystem>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

#include "common/result.h"

namespace velmora::platform {

// What a webcam read gave: a frame, no frame yet (the camera is slow, or
// another read is under way), or no frame ever again.
enum class ReadStatus { ok, no_frame, gone };

struct WebcamRead {
  ReadStatus status = ReadStatus::no_frame;
  std::string why;  // with gone: what became of the camera, for the user

  static WebcamRead frame() { return {ReadStatus::ok, {}}; }
  static WebcamRead none_yet() { return {ReadStatus::no_frame, {}}; }
  static WebcamRead gone(std::string why) { return {ReadStatus::gone, std::move(why)}; }
  // Gone because the camera is not there; `what` says what is missing.
  static WebcamRead absent(const std::string& what) { return gone("câmera ausente: " + what); }
  // Gone because the program let the camera go.
  static WebcamRead released() { return gone("câmera liberada"); }
};

class Webcam {
 public:
  virtual ~Webcam() = default;
  // Waits for the camera's next frame. One reader at a time: a read while
  // another is under way gives no frame.
  virtual WebcamRead read(cv::Mat& frame) = 0;
  // Releases the camera; reads are gone from then on. A read under way
  // either finishes first or fails; the release itself never waits for it.
  virtual void release() = 0;
};

// What the session's webcam is (VELMORA_WEBCAM).
struct WebcamSource {
  enum class Kind { camera, test_pattern, file };
  Kind kind = Kind::camera;
  std::filesystem::path file;  // with Kind::file: a video played in a loop at its own rate
};

// The picture a camera is asked for, and the rate of the stand-ins.
inline constexpr int webcam_width_px = 640;
inline constexpr int webcam_height_px = 480;
inline constexpr double webcam_fps = 30.0;

// Opens camera `index` at a requested 640 by 480, or the stand-in `source`
// names (the index is then unused). A camera that did not open is not a
// failure here: its reads are gone, saying why. A video file that cannot be
// played is a failure.
Result<std::shared_ptr<Webcam>> open_webcam(int index, const WebcamSource& source);

// Whether `file` is a video this system can play: it opens and gives a frame.
Result<Done> check_video_file(const std::filesystem::path& file);

}  // namespace velmora::platform
