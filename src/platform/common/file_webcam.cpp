#include "platform/common/file_webcam.h"

#include <cmath>
#include <system_error>

#include <opencv2/imgproc.hpp>

namespace velmora::platform {
namespace {

constexpr double fallback_fps = 30.0;

Result<cv::VideoCapture> open_video(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return Result<cv::VideoCapture>::fail("arquivo não encontrado");
  try {
    cv::VideoCapture cap(file.string(), cv::CAP_FFMPEG);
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
  if (!std::isfinite(fps) || fps < 1.0 || fps > 240.0) fps = fallback_fps;
  return Result<std::shared_ptr<Webcam>>::ok(std::make_shared<FileWebcam>(file, std::move(*cap), fps));
}

FileWebcam::FileWebcam(std::filesystem::path file, cv::VideoCapture cap, double fps)
    : file_(std::move(file)), cap_(std::move(cap)), pacer_(fps) {}

bool FileWebcam::read(cv::Mat& frame) {
  if (!gate_.enter()) return false;
  bool closed = gate_.wait_until(pacer_.next_due());
  cv::Mat got;
  if (!closed) {
    got = next_frame();
    // Advanced even without a frame, so that a file that stops giving any is
    // still asked only at its own rate.
    pacer_.advance();
  }
  if (gate_.leave()) {
    cap_.release();
    return false;
  }
  if (got.empty()) return false;
  frame = got;
  return true;
}

void FileWebcam::release() {
  if (gate_.close()) cap_.release();
}

cv::Mat FileWebcam::next_frame() {
  cv::Mat got;
  try {
    if (!cap_.read(got) || got.empty()) {
      // At the end: start again from the top. Reopening is what works for
      // every container; seeking back does not.
      cap_.release();
      cap_.open(file_.string(), cv::CAP_FFMPEG);
      if (!cap_.isOpened() || !cap_.read(got)) got.release();
    }
    if (!got.empty() && (got.cols != webcam_width_px || got.rows != webcam_height_px)) {
      cv::Mat resized;
      cv::resize(got, resized, cv::Size(webcam_width_px, webcam_height_px));
      got = resized;
    }
  } catch (const cv::Exception&) {
    got.release();
  }
  return got;
}

}  // namespace velmora::platform
