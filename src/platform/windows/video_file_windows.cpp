// Video files on Windows: MJPEG AVI files, through OpenCV's own reader (the
// Windows build has no FFmpeg; see file_webcam.cpp).

#include "platform/common/file_webcam.h"
#include "platform/common/os_backends.h"

namespace velmora::platform {

Result<std::shared_ptr<Webcam>> open_video_webcam(const std::filesystem::path& file) { return FileWebcam::open(file); }

}  // namespace velmora::platform
