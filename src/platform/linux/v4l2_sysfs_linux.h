#pragma once
// What Linux says about its video devices, read in one place for the camera
// list, the webcam and the loopback virtual camera: the video4linux class in
// sysfs, the device nodes, the capabilities a node reports and whether a
// kernel module is loaded. Both roots are movable, so that a prepared tree
// can stand in for /sys and /dev.
//
// What is read, under the roots:
//   sysfs/class/video4linux/videoN/ATTR  the device's attributes: name (a
//                                        loopback device's card_label), index
//   sysfs/module/M                       there while module M is loaded
//   dev/videoN                           the node; OpenCV's V4L2 capture opens
//                                        /dev/videoN as camera N
// Class entries that are not videoN (vbi, radio, v4l-subdev, ...) are passed over.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::platform::v4l2 {

struct Roots {
  std::filesystem::path sysfs = "/sys";
  std::filesystem::path dev = "/dev";
  // sys/ and dev/ under one root, as a prepared tree lays them out.
  static Roots under(const std::filesystem::path& root) { return {root / "sys", root / "dev"}; }
};

// One videoN entry of the video4linux class.
struct VideoDevice {
  int number = 0;                  // N
  std::filesystem::path sysfs_dir; // its entry in the class
  std::filesystem::path node;      // dev/videoN
};

// N of "videoN"; nothing for any other entry name ("video", "video-1", "video1a", "vbi0").
std::optional<int> video_number(std::string_view entry);

// dev/videoN.
std::filesystem::path node_of(const Roots& roots, int number);

// The class's video devices ordered by N. Without the video4linux class (no
// V4L2 driver loaded) there are none; a sysfs without its class directory, or
// a class that cannot be read, fails.
Result<std::vector<VideoDevice>> video_devices(const Roots& roots);

// One sysfs attribute of `device`, without the line end and trailing blanks
// sysfs writes after it.
Result<std::string> attribute(const VideoDevice& device, std::string_view name);

// Why video device N is not there: its node is missing, or sysfs shows the
// class without its entry (as once a camera is unplugged); nothing otherwise.
std::optional<std::string> absent(const Roots& roots, int number);

// Whether kernel module `module` is loaded.
bool module_loaded(const Roots& roots, std::string_view module);

// ioctl, again after a signal interrupts it.
int ioctl_retrying(int fd, unsigned long request, void* arg);

// The V4L2_CAP_* bits of an open node's own capabilities: device_caps when
// the driver gives them, else capabilities (VIDIOC_QUERYCAP).
Result<std::uint32_t> device_caps(int fd);

// Opens `node` without blocking and asks for its device_caps.
Result<std::uint32_t> query_device_caps(const std::filesystem::path& node);

}  // namespace velmora::platform::v4l2
