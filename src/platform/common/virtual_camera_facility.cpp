#include "platform/common/os_backends.h"
#include "platform/common/y4m_camera.h"
#include "platform/virtual_camera.h"

namespace velmora::platform {
namespace {

// VELMORA_VCAM=none: sessions with video then end with the missing-facility message.
class NoFacility final : public VirtualCameraFacility {
 public:
  std::string name() const override { return "câmera virtual"; }
  Result<Done> probe() const override { return Result<Done>::fail("desligada (VELMORA_VCAM=none)"); }
  Result<std::shared_ptr<VirtualCamera>> open(const std::string&, int, int, int) const override {
    return Result<std::shared_ptr<VirtualCamera>>::fail("câmera virtual desligada (VELMORA_VCAM=none)");
  }
};

}  // namespace

std::shared_ptr<VirtualCameraFacility> virtual_camera_facility(const VirtualCameraChoice& choice) {
  switch (choice.kind) {
    case VirtualCameraChoice::Kind::y4m: return std::make_shared<Y4mFacility>(choice.y4m);
    case VirtualCameraChoice::Kind::none: return std::make_shared<NoFacility>();
    case VirtualCameraChoice::Kind::system: break;
  }
  return system_virtual_camera_facility();
}

}  // namespace velmora::platform
