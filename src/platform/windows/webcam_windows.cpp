// Cameras on Windows: OpenCV's DirectShow back end, where the index is the
// device's position in DirectShow's list of video input devices.

#include "platform/common/capture_webcam.h"
#include "platform/common/os_backends.h"

namespace velmora::platform {

Result<std::shared_ptr<Webcam>> open_camera(int index) { return CaptureWebcam::open(index, cv::CAP_DSHOW); }

}  // namespace velmora::platform
