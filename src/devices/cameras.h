#pragma once
// The cameras offered to the user: the system's video inputs without the
// program's own virtual cameras.

#include <functional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "devices/camera_entry.h"
#include "platform/camera_list.h"

namespace velmora {

// Where the video inputs come from; the system's own list unless a test says
// otherwise.
using VideoInputSource = std::function<Result<std::vector<platform::VideoInput>>()>;

// Offered when the system's list cannot be read, so that there is always a
// camera to choose.
CameraEntry camera_padrao();

// True for a name that, lower-cased, contains "velmora" or "vorovi-ra": one of
// this program's own virtual cameras, which must never feed itself.
bool is_own_virtual_camera(std::string_view name);

// The video inputs of `source` in its order, own virtual cameras left out,
// every other device keeping its index. A source that fails (or throws) gives
// the fallback entry alone; a source that lists nothing gives no cameras.
std::vector<CameraEntry> listar_cameras(const VideoInputSource& source = platform::video_inputs);

}  // namespace velmora
