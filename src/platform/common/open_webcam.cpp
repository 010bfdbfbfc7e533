#include "platform/common/os_backends.h"
#include "platform/common/test_pattern_webcam.h"
#include "platform/webcam.h"

namespace velmora::platform {

Result<std::shared_ptr<Webcam>> open_webcam(int index, const WebcamSource& source) {
  switch (source.kind) {
    case WebcamSource::Kind::test_pattern:
      return Result<std::shared_ptr<Webcam>>::ok(std::make_shared<TestPatternWebcam>());
    case WebcamSource::Kind::file:
      return open_video_webcam(source.file);
    case WebcamSource::Kind::camera:
      break;
  }
  return open_camera(index);
}

}  // namespace velmora::platform
