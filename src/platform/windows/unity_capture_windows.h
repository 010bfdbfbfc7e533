#pragma once
// The Unity Capture driver's side of its shared memory, as a sender sees it.
// Each device the driver registers has its own set of named objects: a
// mutex, a "sent" and a "want" event and a file mapping whose header says
// the picture's size and format. The driver's filter creates the mutex, the
// "sent" event and the mapping when a program starts watching the camera;
// until then a sender's frames go nowhere. Built only for Windows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include <opencv2/core/mat.hpp>

#include "platform/common/close_gate.h"
#include "platform/virtual_camera.h"

namespace velmora::platform::unity_capture {

// The device number that the driver's class id `clsid` ("{...}", any case)
// stands for; nothing for a class that is not one of the driver's.
std::optional<int> device_number(const std::string& clsid);

// The name of one shared object of device `number`: the driver's prefix, the
// object's own part ("Mutx", "Want", "Sent", "Data") and the number, which
// device 0 goes without.
std::string object_name(const char* part, int number);

// The mapping's header, as the driver lays it out; the picture follows.
struct Header {
  DWORD max_bytes;  // the room the driver made for a picture
  int width_px;
  int height_px;
  int stride_px;
  int format;       // 0: 8-bit red, green, blue, alpha
  int resize_mode;  // 1: the driver stretches a picture of another size to the size asked
  int mirror_mode;
  int timeout_ms;   // how long the driver shows the last picture once frames stop
};

// A device of the driver opened for sending, at a fixed picture size.
class Camera final : public VirtualCamera {
 public:
  Camera(int number, int width_px, int height_px);
  ~Camera() override;
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Converts to red-green-blue-alpha at the camera's size and hands the
  // picture to the driver. True when nobody watches the camera yet: the
  // picture is not wanted, not refused.
  bool send(const cv::Mat& bgr) override;
  void close() override;

 private:
  bool attach();  // opens the driver's objects once its filter has made them
  void release_handles();

  int number_;
  int width_px_;
  int height_px_;
  std::vector<std::uint8_t> rgba_;
  HANDLE mutex_ = nullptr;
  HANDLE want_ = nullptr;
  HANDLE sent_ = nullptr;
  HANDLE mapping_ = nullptr;
  Header* shared_ = nullptr;
  CloseGate gate_;
};

}  // namespace velmora::platform::unity_capture
