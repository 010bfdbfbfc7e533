#pragma once
// Short videos for the webcam tests, written by OpenCV's own MJPEG writer so
// that every machine can make and play them.

#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace velmora::test {

// `file` with one frame of each solid blue-green-red colour, at `fps`; false
// when the writer could not make it.
inline bool write_video(const std::filesystem::path& file, const std::vector<cv::Scalar>& colours, double fps,
                        cv::Size size) {
  cv::VideoWriter writer(file.string(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
  if (!writer.isOpened()) return false;
  for (const auto& c : colours) writer.write(cv::Mat(size, CV_8UC3, c));
  return true;
}

}  // namespace velmora::test
