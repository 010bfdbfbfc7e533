#include "platform/common/file_webcam.h"

#include <cmath>
#include <system_error>

#include <opencv2/imgproc.hpp>

namespace velmora::platform {
namespace {

constexpr double fallback_fps = webcam_fps;
// Rates outside these are taken for a container's nonsense.
constexpr double lowest_fps = 1.0;
constexpr double highest_fps = 240.0;

// Windows' OpenCV has no FFmpeg (and its Media Foundation reader does not
// build with mingw): there, OpenCV's own reader plays MJPEG AVI files.
#ifdef _WIN32
constexpr int kFileBackend = cv::CAP_OPENCV_MJPEG;
#else
constexpr int kFileBackend = cv::CAP_FFMPEG;
#endif

Result<cv::VideoCapture> open_video(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return Result<cv::VideoCapture>::fail("arquivo não encontrado");
  try {
    cv::VideoCapture cap(file.string(), kFileBackend);
    if (!cap.isOpened()) return Result<cv::VideoCapture>::fail("não é um vídeo que se possa tocar");
    return Result<cv::VideoCapture>::ok(std::move(cap));
  } catch (const cv::Exception& e) {
    return Result<cv::VideoCapture>::fail(std::string("não é um vídeo que se possa tocar: ") + e.what());
  }
}

}  // namespace

Result<Done> check_video_file(const std::filesystem::path& file) {
  auto cap = open_video(file);
  if (!cap) return Result<Done>::fail(cap.error());
  cv::Mat frame;
  try {
    cap->read(frame);
  } catch (const cv::Exception&) {
    frame.release();
  }
  if (frame.empty()) return Result<Done>::fail("o vídeo não tem nenhum quadro legível");
  return Result<Done>::ok({});
}

Result<std::shared_ptr<Webcam>> FileWebcam::open(const std::filesystem::path& file) {
  auto cap = open_video(file);
  if (!cap) return Result<std::shared_ptr<Webcam>>::fail(file.string() + ": " + cap.error());
  double fps = cap->get(cv::CAP_PROP_FPS);
  // Some containers carry no rate, or a nonsense one.
  if (!std::isfinite(fps) || fps < lowest_fps || fps > highest_fps) fps = fallback_fps;
  return Result<std::shared_ptr<Webcam>>::ok(std::make_shared<FileWebcam>(file, std::move(*cap), fps));
}

FileWebcam::FileWebcam(std::filesystem::path file, cv::VideoCapture cap, double fps)
    : file_(std::move(file)), cap_(std::move(cap)), pacer_(fps) {}

WebcamRead FileWebcam::read(cv::Mat& frame) {
  if (!gate_.enter()) return gate_.closed() ? WebcamRead::released() : WebcamRead::none_yet();
  bool closed = gate_.wait_until(pacer_.next_due());
  cv::Mat got;
  WebcamRead outcome = WebcamRead::none_yet();
  if (!closed) {
    outcome = next_frame(got);
    // Advanced even without a frame, so that a file that stops giving any is
    // still asked only at its own rate.
    pacer_.advance();
  }
  if (gate_.leave()) {
    cap_.release();
    return WebcamRead::released();
  }
  if (outcome.status == ReadStatus::ok) frame = got;
  return outcome;
}

void FileWebcam::release() {
  if (gate_.close()) cap_.release();
}

WebcamRead FileWebcam::next_frame(cv::Mat& got) {
  try {
    if (!cap_.read(got) || got.empty()) {
      // At the end: start again from the top. Reopening is what works for
      // every container; seeking back does not.
      cap_.release();
      cap_.open(file_.string(), kFileBackend);
      if (!cap_.isOpened()) return WebcamRead::absent(file_.string() + " não abre mais");
      if (!cap_.read(got) || got.empty()) return WebcamRead::absent(file_.string() + " não dá mais quadros");
    }
    if (got.cols != webcam_width_px || got.rows != webcam_height_px) {
      cv::Mat resized;
      cv::resize(got, resized, cv::Size(webcam_width_px, webcam_height_px));
      got = resized;
    }
  } catch (const cv::Exception& e) {
    return WebcamRead::absent(file_.string() + ": " + e.what());
  }
  return WebcamRead::frame();
}

}  // namespace velmora::platform
