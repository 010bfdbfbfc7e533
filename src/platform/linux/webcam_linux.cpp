// Cameras on Linux: OpenCV's V4L2 back end, where index N is /dev/videoN.

#include "platform/common/capture_webcam.h"
#include "platform/common/os_backends.h"

namespace velmora::platform {

Result<std::shared_ptr<Webcam>> open_camera(int index) { return CaptureWebcam::open(index, cv::CAP_V4L2); }

}  // namespace velmora::platform
