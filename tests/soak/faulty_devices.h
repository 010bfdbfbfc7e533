#pragma once
// A webcam and a virtual camera that fail when the soak says so, and count
// what is open, so that a stop can be seen to close every device.

#include <atomic>
#include <memory>
#include <string>

#include "platform/common/test_pattern_webcam.h"
#include "platform/virtual_camera.h"
#include "platform/webcam.h"

namespace velmora::test {

struct DeviceFaults {
  std::atomic<bool> webcam_fails{false};   // every read gives no frame
  std::atomic<bool> vcam_refuses{false};   // every frame is refused
  std::atomic<bool> vcam_missing{false};   // neither device name opens
  std::atomic<int> webcams_open{0};
  std::atomic<int> vcams_open{0};
  std::atomic<long> frames_shown{0};
};

class FaultyWebcam final : public platform::Webcam {
 public:
  explicit FaultyWebcam(DeviceFaults& f) : faults_(f) { ++faults_.webcams_open; }
  ~FaultyWebcam() override { release(); }
  platform::WebcamRead read(cv::Mat& frame) override {
    auto got = real_.read(frame);  // paced by the pattern's own frame rate either way
    if (got.status == platform::ReadStatus::ok && faults_.webcam_fails.load()) return platform::WebcamRead::none_yet();
    return got;
  }
  void release() override {
    real_.release();
    if (!released_.exchange(true)) --faults_.webcams_open;
  }
  // Whether the session's stop released it before it was let go.
  bool released() const { return released_.load(); }

 private:
  DeviceFaults& faults_;
  platform::TestPatternWebcam real_;
  std::atomic<bool> released_{false};
};

class FaultyCamera final : public platform::VirtualCamera {
 public:
  explicit FaultyCamera(DeviceFaults& f) : faults_(f) { ++faults_.vcams_open; }
  ~FaultyCamera() override { close(); }
  bool send(const cv::Mat&) override {
    if (closed_.load() || faults_.vcam_refuses.load()) return false;
    ++faults_.frames_shown;
    return true;
  }
  void close() override {
    if (!closed_.exchange(true)) --faults_.vcams_open;
  }

 private:
  DeviceFaults& faults_;
  std::atomic<bool> closed_{false};
};

class FaultyFacility final : public platform::VirtualCameraFacility {
 public:
  explicit FaultyFacility(DeviceFaults& f) : faults_(f) {}
  std::string name() const override { return "câmera de teste"; }
  Result<Done> probe() const override { return Result<Done>::ok({}); }
  Result<std::shared_ptr<platform::VirtualCamera>> open(const std::string& device, int, int, int) const override {
    using R = Result<std::shared_ptr<platform::VirtualCamera>>;
    if (faults_.vcam_missing.load()) return R::fail(device + " indisponível");
    return R::ok(std::make_shared<FaultyCamera>(faults_));
  }

 private:
  DeviceFaults& faults_;
};

}  // namespace velmora::test
