// The virtual camera on Windows: the Unity Capture driver.
//
// Not built yet: talking to the driver needs its shared-memory interface,
// which comes with the Windows build. Until then the facility reports itself
// missing, so that sessions with video end with the missing-facility message
// and voice-only sessions work; y4m:PATH still works here. Its camera will
// take the blue-green-red frames of VirtualCamera::send and convert them
// once, here, into the driver's own pixel order.

#include "platform/common/os_backends.h"

namespace velmora::platform {
namespace {

class UnityCaptureFacility final : public VirtualCameraFacility {
 public:
  std::string name() const override { return "Unity Capture"; }
  Result<Done> probe() const override {
    return Result<Done>::fail("Unity Capture ainda não é suportado nesta versão");
  }
  Result<std::shared_ptr<VirtualCamera>> open(const std::string&, int, int, int) const override {
    return Result<std::shared_ptr<VirtualCamera>>::fail("Unity Capture ainda não é suportado nesta versão");
  }
};

}  // namespace

std::shared_ptr<VirtualCameraFacility> system_virtual_camera_facility() {
  return std::make_shared<UnityCaptureFacility>();
}

const char* system_virtual_camera_name() { return "unitycapture"; }

}  // namespace velmora::platform
