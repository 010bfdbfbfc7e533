/*
 * Reads frames from an OpenCV camera while another thread may release it. Each read enters the
 * gate, tries for a frame, lets failed_read choose between a pause and a final absence, then
 * leaves. Whichever thread gets true from the gate's close or leave releases the capture, so that
 * happens once and never during a read.
 */
#include "platform/common/capture_webcam.h"

#include <string>

namespace velmora::platform {

Result<std::shared_ptr<Webcam>> CaptureWebcam::open(int index, int api, Presence presence) {
  using R = Result<std::shared_ptr<Webcam>>;
  cv::VideoCapture cap;
  const std::string what = "câmera " + std::to_string(index);
  if (index < 0) {
    // Replaces the caller's check: the capture stays unopened, and each read's failure reports
    // this reason before the isOpened test is reached.
    presence = [] { return std::optional<std::string>("nenhuma câmera escolhida"); };
  } else {
    try {
      cap.open(index, api);
      cap.set(cv::CAP_PROP_FRAME_WIDTH, webcam_width_px);
      cap.set(cv::CAP_PROP_FRAME_HEIGHT, webcam_height_px);
    } catch (const cv::Exception& e) {
      return R::fail(what + ": " + e.what());
    }
  }
  return R::ok(std::make_shared<CaptureWebcam>(std::move(cap), what, std::move(presence)));
}

CaptureWebcam::CaptureWebcam(cv::VideoCapture cap, std::string what, Presence presence,
                             std::chrono::milliseconds pause)
    : cap_(std::move(cap)), what_(std::move(what)), presence_(std::move(presence)), pause_(pause) {}

CaptureWebcam::~CaptureWebcam() {
  if (gate_.close()) release_device();
}

WebcamRead CaptureWebcam::read(cv::Mat& frame) {
  if (!gate_.enter()) return gate_.closed() ? WebcamRead::released() : WebcamRead::none_yet();
  // Into a fresh picture: the caller may still share the previous one.
  cv::Mat got;
  try {
    if (cap_.isOpened()) cap_.read(got);
  } catch (const cv::Exception&) {
    got.release();
  }
  WebcamRead outcome = WebcamRead::frame();
  if (got.empty())
    outcome = failed_read();
  else
    failed_in_a_row_ = 0;
  // A release came during this read, so the device is closed here and even a good frame is
  // dropped.
  if (gate_.leave()) {
    release_device();
    return WebcamRead::released();
  }
  if (outcome.status == ReadStatus::ok) frame = got;
  return outcome;
}

// Inside the gate, after a read without a frame.
WebcamRead CaptureWebcam::failed_read() {
  if (presence_) {
    if (auto missing = presence_()) return WebcamRead::absent(*missing);
  }
  if (!cap_.isOpened()) return WebcamRead::absent(what_ + " não abriu (em uso por outro programa?)");
  // With the limit at 90, failures 1 to 89 pause and return none_yet, and the 90th reports gone;
  // one good frame restarts the count.
  if (++failed_in_a_row_ >= failed_reads_before_gone)
    return WebcamRead::absent(what_ + " não dá quadros (" + std::to_string(failed_in_a_row_) +
                              " leituras seguidas falharam)");
  // Waiting on the gate rather than sleeping lets a release cut the pause short.
  gate_.wait_until(CloseGate::Clock::now() + pause_);
  return WebcamRead::none_yet();
}

void CaptureWebcam::release() {
  if (gate_.close()) release_device();
}

void CaptureWebcam::release_device() {
  try {
    cap_.release();
  } catch (const cv::Exception&) {
    // Nothing more can be done with a camera that fails to let go.
  }
}

}  // namespace velmora::platform
