// The bytes every virtual camera sink writes for known frames: the sinks take
// blue-green-red frames and convert them once, into the very bytes that
// swapping to red-green-blue and converting from there always gave.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/common/i420.h"
#include "platform/common/y4m_camera.h"
#include "support/scratch_dir.h"
#ifndef _WIN32
#include "platform/linux/v4l2loopback_linux.h"
#endif

namespace velmora::platform {
namespace {

constexpr int kW = virtual_camera_width_px;
constexpr int kH = virtual_camera_height_px;

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A sink: the frames it wrote for `frames`, each as its I420 bytes.
struct Sink {
  const char* name;
  std::function<std::vector<std::string>(const test::ScratchDir&, const std::vector<cv::Mat>&)> write;
};

std::vector<std::string> through_y4m(const test::ScratchDir& dir, const std::vector<cv::Mat>& frames) {
  auto file = dir / "out.y4m";
  auto cam = Y4mFacility(file).open("Velmora", kW, kH, virtual_camera_fps);
  EXPECT_TRUE(cam) << cam.error();
  if (!cam) return {};
  for (const auto& f : frames) EXPECT_TRUE((*cam)->send(f));
  (*cam)->close();
  auto all = file_text(file);
  std::vector<std::string> out;
  const std::string marker = "FRAME\n";
  for (std::size_t at = y4m_header(kW, kH, virtual_camera_fps).size(); at < all.size();
       at += marker.size() + i420_bytes(kW, kH)) {
    EXPECT_EQ(all.compare(at, marker.size(), marker), 0);
    out.push_back(all.substr(at + marker.size(), i420_bytes(kW, kH)));
  }
  return out;
}

#ifndef _WIN32
// The loopback camera writes each frame whole to its descriptor; a plain file
// in its place keeps what it wrote.
std::vector<std::string> through_loopback(const test::ScratchDir& dir, const std::vector<cv::Mat>& frames) {
  auto file = dir / "device";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_NE(fd, -1);
  V4l2LoopbackCamera cam(fd, kW, kH);
  for (const auto& f : frames) EXPECT_TRUE(cam.send(f));
  cam.close();
  auto all = file_text(file);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < all.size(); at += i420_bytes(kW, kH)) out.push_back(all.substr(at, i420_bytes(kW, kH)));
  return out;
}
#endif

const Sink kSinks[] = {
    {"y4m", through_y4m},
#ifndef _WIN32
    {"v4l2loopback", through_loopback},
#endif
};

// What the red-green-blue route gave: swap, stretch, convert.
std::string two_step_i420(const cv::Mat& bgr) {
  cv::Mat rgb, sized, yuv;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  sized = rgb;
  if (rgb.size() != cv::Size(kW, kH)) cv::resize(rgb, sized, cv::Size(kW, kH));
  cv::cvtColor(sized, yuv, cv::COLOR_RGB2YUV_I420);
  return std::string(reinterpret_cast<const char*>(yuv.data), yuv.total());
}

cv::Mat noise(cv::Size size, int seed) {
  cv::Mat m(size, CV_8UC3);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

TEST(SinkBytes, AKnownPixelComesOutAsItsKnownYuv) {
  // Blue 30, green 60, red 200: BT.601 video range gives Y 101, U 94, V 192.
  const cv::Mat orange(kH, kW, CV_8UC3, cv::Scalar(30, 60, 200));
  std::string want = std::string(kW * kH, '\x65') + std::string(kW * kH / 4, '\x5e') + std::string(kW * kH / 4, '\xc0');
  for (const auto& sink : kSinks) {
    test::ScratchDir dir;
    auto frames = sink.write(dir, {orange});
    ASSERT_EQ(frames.size(), 1u) << sink.name;
    EXPECT_TRUE(frames[0] == want) << sink.name << ": the frame's bytes changed";
  }
}

TEST(SinkBytes, EveryByteIsWhatTheRedGreenBlueRouteGave) {
  const std::vector<cv::Mat> frames = {noise({kW, kH}, 1), noise({320, 240}, 2), noise({1280, 720}, 3)};
  for (const auto& sink : kSinks) {
    test::ScratchDir dir;
    auto written = sink.write(dir, frames);
    ASSERT_EQ(written.size(), frames.size()) << sink.name;
    for (std::size_t i = 0; i < frames.size(); ++i)
      EXPECT_TRUE(written[i] == two_step_i420(frames[i])) << sink.name << ", frame " << i << " of " << frames[i].size();
  }
}

}  // namespace
}  // namespace velmora::platform
