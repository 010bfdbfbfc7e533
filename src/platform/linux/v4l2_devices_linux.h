#pragma once
// Finding video devices through sysfs, with both roots movable so that a
// prepared tree can stand in for /sys and /dev.

#include <filesystem>
#include <string>

#include "common/result.h"

namespace velmora::platform {

struct V4l2Roots {
  std::filesystem::path sysfs = "/sys";
  std::filesystem::path dev = "/dev";
};

// Whether the v4l2loopback module is loaded.
bool loopback_module_loaded(const V4l2Roots& roots);

// The device node of the video device whose name (a loopback device's
// card_label) is exactly `name`; the lowest-numbered one when several are.
Result<std::filesystem::path> find_video_device(const std::string& name, const V4l2Roots& roots);

}  // namespace velmora::platform
