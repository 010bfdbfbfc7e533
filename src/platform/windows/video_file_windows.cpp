// Video files on Windows: OpenCV's FFmpeg back end, linked into the program.

#include "platform/common/file_webcam.h"
#include "platform/common/os_backends.h"

namespace velmora::platform {

Result<std::shared_ptr<Webcam>> open_video_webcam(const std::filesystem::path& file) { return FileWebcam::open(file); }

}  // namespace velmora::platform
