#include "platform/common/test_pattern_webcam.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>

#include <opencv2/imgproc.hpp>

namespace velmora::platform {
namespace {

constexpr int bars_height_px = 320;
constexpr int block_px = 80;

// "HH:MM:SS.mmm" of the local time of day.
std::string time_of_day() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

}  // namespace

TestPatternWebcam::TestPatternWebcam(double fps)
    : bars_(webcam_height_px, webcam_width_px, CV_8UC3, cv::Scalar(40, 40, 40)), pacer_(fps) {
  // Blue-green-red: white, yellow, cyan, green, magenta, red, blue, black.
  const cv::Scalar colours[] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
  const int bars = static_cast<int>(std::size(colours));
  const int bar_w = webcam_width_px / bars;
  for (int i = 0; i < bars; ++i)
    cv::rectangle(bars_, cv::Rect(i * bar_w, 0, bar_w, bars_height_px), colours[i], cv::FILLED);
}

WebcamRead TestPatternWebcam::read(cv::Mat& frame) {
  if (!gate_.enter()) return gate_.closed() ? WebcamRead::released() : WebcamRead::none_yet();
  bool closed = gate_.wait_until(pacer_.next_due());
  if (!closed) {
    pacer_.advance();
    frame = draw(frame_no_++);
  }
  (void)gate_.leave();  // nothing to let go of
  return closed ? WebcamRead::released() : WebcamRead::frame();
}

void TestPatternWebcam::release() { (void)gate_.close(); }

cv::Mat TestPatternWebcam::draw(std::int64_t frame_no) const {
  // A fresh picture each time: the caller may still share the previous one.
  cv::Mat out = bars_.clone();
  const int travel_px = webcam_width_px - block_px;
  int step = static_cast<int>(frame_no % (2 * travel_px / 8)) * 8;
  int x = step <= travel_px ? step : 2 * travel_px - step;
  cv::rectangle(out, cv::Rect(x, bars_height_px, block_px, block_px), cv::Scalar(255, 255, 255), cv::FILLED);
  const int text_y = bars_height_px + block_px + 55;
  cv::putText(out, time_of_day(), cv::Point(20, text_y), cv::FONT_HERSHEY_SIMPLEX, 1.4, cv::Scalar(255, 255, 255), 3);
  cv::putText(out, "#" + std::to_string(frame_no), cv::Point(430, text_y), cv::FONT_HERSHEY_SIMPLEX, 1.0,
              cv::Scalar(200, 200, 200), 2);
  return out;
}

}  // namespace velmora::platform
