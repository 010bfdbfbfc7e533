#pragma once
// The V4L2 side of the camera list, open to tests: the listing reads the
// video4linux class under roots of the caller's choice (v4l2_sysfs_linux.h
// says what it reads), and asks a capability source of the caller's choice
// whether a node can capture. The webcam capture opens /dev/videoN for index
// N, so N is the entry's index.
//
// Whether a node captures comes from VIDIOC_QUERYCAP, which needs a real
// device node; sysfs does not say it. Production passes
// `v4l2::query_device_caps`; a test passes a fake that reads what it prepared.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/result.h"
#include "platform/camera_list.h"
#include "platform/linux/v4l2_sysfs_linux.h"

namespace velmora::platform::v4l2 {

// The V4L2_CAP_* bits of a node's own capabilities.
using CapabilitySource = std::function<Result<std::uint32_t>(const std::filesystem::path& node)>;

// A node is listed when it captures single- or multi-planar video and is not
// a memory-to-memory device (a codec or scaler, which captures only what is
// written to it).
bool captures_video(std::uint32_t device_caps);

// The capture nodes under `roots`, ordered by N. A sysfs without the
// video4linux class (no V4L2 driver loaded) has no devices; a tree that
// cannot be read, a name that cannot be read or a node whose capabilities
// cannot be learnt fails the whole listing.
Result<std::vector<VideoInput>> list_capture_nodes(const Roots& roots, const CapabilitySource& caps);

}  // namespace velmora::platform::v4l2
