// The capture module's side of the boundary: OpenCV's camera and video-file
// webcams behind the plain C table of capture_module_abi.h. Every entry
// catches whatever is thrown, so that nothing unwinds into the program.

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <opencv2/videoio.hpp>

#include "platform/common/capture_module_abi.h"
#include "platform/common/capture_webcam.h"
#include "platform/common/file_webcam.h"
// The module is Linux's: Windows links the capture webcams in.
#include "platform/linux/v4l2_sysfs_linux.h"

struct velmora_capture_webcam {
  std::shared_ptr<velmora::platform::Webcam> webcam;
  cv::Mat last;  // the frame lent out by the latest read
};

namespace {

using velmora::Result;
using velmora::platform::Webcam;

void put_error(const std::string& why, char* error, size_t error_size) {
  if (error == nullptr || error_size == 0) return;
  size_t n = std::min(why.size(), error_size - 1);
  std::memcpy(error, why.data(), n);
  error[n] = '\0';
}

velmora_capture_webcam* adopt(Result<std::shared_ptr<Webcam>> opened, char* error, size_t error_size) {
  if (!opened) {
    put_error(opened.error(), error, error_size);
    return nullptr;
  }
  return new velmora_capture_webcam{std::move(*opened), {}};
}

velmora_capture_webcam* open_camera(int index, char* error, size_t error_size) {
  try {
    // Cameras on Linux: OpenCV's V4L2 back end, where index N is /dev/videoN,
    // gone once sysfs no longer has it.
    auto presence = [index] { return velmora::platform::v4l2::absent({}, index); };
    return adopt(velmora::platform::CaptureWebcam::open(index, cv::CAP_V4L2, presence), error, error_size);
  } catch (const std::exception& e) {
    put_error(std::string("câmera ") + std::to_string(index) + ": " + e.what(), error, error_size);
  } catch (...) {
    put_error("câmera " + std::to_string(index) + ": falha desconhecida", error, error_size);
  }
  return nullptr;
}

velmora_capture_webcam* open_file(const char* path, char* error, size_t error_size) {
  try {
    return adopt(velmora::platform::FileWebcam::open(path), error, error_size);
  } catch (const std::exception& e) {
    put_error(std::string(path) + ": " + e.what(), error, error_size);
  } catch (...) {
    put_error(std::string(path) + ": falha desconhecida", error, error_size);
  }
  return nullptr;
}

int check_file(const char* path, char* error, size_t error_size) {
  try {
    auto checked = velmora::platform::check_video_file(path);
    if (checked) return 1;
    put_error(checked.error(), error, error_size);
  } catch (const std::exception& e) {
    put_error(e.what(), error, error_size);
  } catch (...) {
    put_error("falha desconhecida", error, error_size);
  }
  return 0;
}

int read(velmora_capture_webcam* cam, velmora_capture_frame* frame, char* error, size_t error_size) {
  using velmora::platform::ReadStatus;
  try {
    cv::Mat got;
    auto outcome = cam->webcam->read(got);
    if (outcome.status == ReadStatus::gone) {
      put_error(outcome.why, error, error_size);
      return VELMORA_CAPTURE_GONE;
    }
    if (outcome.status != ReadStatus::ok || got.empty() || got.type() != CV_8UC3) return VELMORA_CAPTURE_NO_FRAME;
    cam->last = got;
    *frame = {cam->last.data, cam->last.cols, cam->last.rows, cam->last.step[0]};
    return VELMORA_CAPTURE_FRAME;
  } catch (const std::exception& e) {
    put_error(std::string("câmera ausente: ") + e.what(), error, error_size);
  } catch (...) {
    put_error("câmera ausente: falha desconhecida", error, error_size);
  }
  return VELMORA_CAPTURE_GONE;
}

void release(velmora_capture_webcam* cam) {
  try {
    cam->webcam->release();
  } catch (...) {
    // A webcam that fails to let go has nothing more to give.
  }
}

void destroy(velmora_capture_webcam* cam) { delete cam; }

constexpr velmora_capture_api api = {
    VELMORA_CAPTURE_ABI_VERSION, open_camera, open_file, check_file, read, release, destroy,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const velmora_capture_api* velmora_capture_module(void) {
  return &api;
}
