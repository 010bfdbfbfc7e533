#pragma once
// What each OS's files provide to the OS-neutral factories.

#include <filesystem>
#include <memory>

#include "platform/virtual_camera.h"
#include "platform/webcam.h"

namespace velmora::platform {

// The camera at `index` through this OS's capture back end, at a requested 640 by 480.
Result<std::shared_ptr<Webcam>> open_camera(int index);

// A video file played in a loop as the webcam, through this OS's capture back end.
Result<std::shared_ptr<Webcam>> open_video_webcam(const std::filesystem::path& file);

// This OS's loopback virtual camera driver.
std::shared_ptr<VirtualCameraFacility> system_virtual_camera_facility();

}  // namespace velmora::platform
