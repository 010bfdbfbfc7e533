// The virtual camera on Windows: the Unity Capture driver, reached through
// its shared memory. The device is found by name among DirectShow's video
// inputs, and its class id gives the number that names its shared objects.

#include "platform/windows/unity_capture_windows.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "platform/common/os_backends.h"
#include "platform/windows/directshow_windows.h"

namespace velmora::platform {
namespace unity_capture {
namespace {

// The 64-bit filter's class for device 0; device n > 0 adds 1 + n to the last byte.
constexpr const char* kClassPrefix = "{5C2CD55C-92AD-4999-8666-912BD3E700";
constexpr int kFirstClassByte = 0x10;
// The driver names its objects with one character after '0' per device.
constexpr int kLastNumber = 'z' - '0';
// A sender never waits longer than this for the driver's lock: a frame late
// by more is dropped instead.
constexpr DWORD kLockWaitMs = 100;
constexpr int kShowLastFrameMs = 1000;

}  // namespace

std::optional<int> device_number(const std::string& clsid) {
  std::string upper = clsid;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::size_t prefix = std::strlen(kClassPrefix);
  if (upper.size() != prefix + 3 || upper.compare(0, prefix, kClassPrefix) != 0 || upper.back() != '}')
    return std::nullopt;
  int last = 0;
  for (char c : upper.substr(prefix, 2)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    last = last * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'A' + 10);
  }
  const int offset = last - kFirstClassByte;
  // Offset 1 is the driver's property page, not a device.
  if (offset < 0 || offset == 1) return std::nullopt;
  const int number = offset == 0 ? 0 : offset - 1;
  if (number > kLastNumber) return std::nullopt;
  return number;
}

std::string object_name(const char* part, int number) {
  std::string name = std::string("UnityCapture_") + part;
  if (number > 0) name += static_cast<char>('0' + number);
  return name;
}

Camera::Camera(int number, int width_px, int height_px)
    : number_(number), width_px_(width_px), height_px_(height_px),
      rgba_(static_cast<std::size_t>(width_px) * static_cast<std::size_t>(height_px) * 4) {}

Camera::~Camera() {
  if (gate_.close()) release_handles();
}

void Camera::release_handles() {
  if (shared_) UnmapViewOfFile(shared_);
  for (HANDLE h : {mutex_, want_, sent_, mapping_})
    if (h) CloseHandle(h);
  shared_ = nullptr;
  mutex_ = want_ = sent_ = mapping_ = nullptr;
}

bool Camera::attach() {
  if (shared_) return true;
  if (!mutex_) mutex_ = OpenMutexA(SYNCHRONIZE, FALSE, object_name("Mutx", number_).c_str());
  // The "want" event is the sender's: the filter sets it when it takes a frame.
  if (!want_) want_ = CreateEventA(nullptr, FALSE, FALSE, object_name("Want", number_).c_str());
  if (!sent_) sent_ = OpenEventA(EVENT_MODIFY_STATE, FALSE, object_name("Sent", number_).c_str());
  if (!mapping_) mapping_ = OpenFileMappingA(FILE_MAP_WRITE, FALSE, object_name("Data", number_).c_str());
  if (!mutex_ || !want_ || !sent_ || !mapping_) return false;
  shared_ = static_cast<Header*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, 0));
  return shared_ != nullptr;
}

bool Camera::send(const cv::Mat& bgr) {
  if (bgr.empty() || bgr.type() != CV_8UC3) return false;
  if (!gate_.enter()) return false;
  if (attach() && shared_->max_bytes >= rgba_.size()) {
    cv::Mat out(height_px_, width_px_, CV_8UC4, rgba_.data());
    if (bgr.cols == width_px_ && bgr.rows == height_px_) {
      cv::cvtColor(bgr, out, cv::COLOR_BGR2RGBA);
    } else {
      cv::Mat sized;
      cv::resize(bgr, sized, cv::Size(width_px_, height_px_));
      cv::cvtColor(sized, out, cv::COLOR_BGR2RGBA);
    }
    DWORD locked = WaitForSingleObject(mutex_, kLockWaitMs);
    // Abandoned: the filter's process died holding it; the lock is ours now.
    if (locked == WAIT_OBJECT_0 || locked == WAIT_ABANDONED) {
      shared_->width_px = width_px_;
      shared_->height_px = height_px_;
      shared_->stride_px = width_px_;
      shared_->format = 0;
      shared_->resize_mode = 1;
      shared_->mirror_mode = 0;
      shared_->timeout_ms = kShowLastFrameMs;
      std::memcpy(reinterpret_cast<std::uint8_t*>(shared_) + sizeof(Header), rgba_.data(), rgba_.size());
      ReleaseMutex(mutex_);
      SetEvent(sent_);
    }
  }
  if (gate_.leave()) {
    release_handles();
    return false;
  }
  return true;
}

void Camera::close() {
  if (gate_.close()) release_handles();
}

namespace {

// The device called `name` among DirectShow's video inputs, if the driver made it.
Result<int> find_device(const std::string& name) {
  auto devices = directshow::video_input_devices();
  if (!devices) return Result<int>::fail("lista de câmeras do DirectShow: " + devices.error());
  for (const auto& d : *devices)
    if (d.name == name)
      if (auto number = device_number(d.clsid)) return Result<int>::ok(*number);
  return Result<int>::fail("a câmera \"" + name + "\" do Unity Capture não está instalada");
}

class Facility final : public VirtualCameraFacility {
 public:
  std::string name() const override { return "Unity Capture"; }
  Result<Done> probe() const override {
    auto devices = directshow::video_input_devices();
    if (!devices) return Result<Done>::fail("lista de câmeras do DirectShow: " + devices.error());
    for (const auto& d : *devices)
      if (device_number(d.clsid)) return Result<Done>::ok({});
    return Result<Done>::fail("o driver Unity Capture não está instalado");
  }
  Result<std::shared_ptr<VirtualCamera>> open(const std::string& device_name, int width_px, int height_px,
                                              int fps) const override {
    using R = Result<std::shared_ptr<VirtualCamera>>;
    // The rate is the watching program's to set; the driver only takes pictures.
    if (width_px <= 0 || height_px <= 0 || fps <= 0)
      return R::fail("Unity Capture: tamanho " + std::to_string(width_px) + "x" + std::to_string(height_px) + " a " +
                     std::to_string(fps) + " q/s não serve");
    auto number = find_device(device_name);
    if (!number) return R::fail(number.error());
    return R::ok(std::make_shared<Camera>(*number, width_px, height_px));
  }
};

}  // namespace
}  // namespace unity_capture

std::shared_ptr<VirtualCameraFacility> system_virtual_camera_facility() {
  return std::make_shared<unity_capture::Facility>();
}

const char* system_virtual_camera_name() { return "unitycapture"; }

}  // namespace velmora::platform
