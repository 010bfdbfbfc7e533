#pragma once
// The virtual camera that the video-call program picks the picture up from,
// and the facility that makes one: a loopback video device, a file, or nothing.

#include <filesystem>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

#include "common/result.h"

namespace velmora::platform {

class VirtualCamera {
 public:
  virtual ~VirtualCamera() = default;
  // Hands one blue-green-red frame over (OpenCV's order, as the relay has
  // it); each backend converts it once into what its sink takes. False when
  // the device refused it or is closed. A frame of another size than the
  // camera's is stretched to it.
  virtual bool send(const cv::Mat& bgr) = 0;
  // Closes the device. A send under way either finishes first or fails; the
  // close itself never waits for it.
  virtual void close() = 0;
};

class VirtualCameraFacility {
 public:
  virtual ~VirtualCameraFacility() = default;
  // How the user knows the facility; the session's message when it is
  // missing is this name followed by " ausente" and the probe's reason.
  virtual std::string name() const = 0;
  // Whether the facility can be used on this machine, and why not (one line,
  // in Portuguese, naming the cause).
  virtual Result<Done> probe() const = 0;
  // Opens the camera called `device_name`, taking frames of the given size and rate.
  virtual Result<std::shared_ptr<VirtualCamera>> open(const std::string& device_name, int width_px,
                                                      int height_px, int fps) const = 0;
};

// The picture and the rate a session's virtual camera is opened with.
inline constexpr int virtual_camera_width_px = 640;
inline constexpr int virtual_camera_height_px = 480;
inline constexpr int virtual_camera_fps = 30;

// Which facility the program uses (VELMORA_VCAM).
struct VirtualCameraChoice {
  enum class Kind { system, y4m, none };
  Kind kind = Kind::system;    // system: this OS's loopback driver
  std::filesystem::path y4m;   // with Kind::y4m: the file every frame is appended to
};

// The facility that `choice` names.
std::shared_ptr<VirtualCameraFacility> virtual_camera_facility(const VirtualCameraChoice& choice);

// The name of this OS's own facility, as VELMORA_VCAM spells it.
const char* system_virtual_camera_name();

}  // namespace velmora::platform
