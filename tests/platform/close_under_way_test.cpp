// The stop closes the webcam and the virtual camera while the sender and the
// player may be inside a call on them: the call finishes or fails, never
// touches a closed device, and the close does not wait for it.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "platform/common/test_pattern_webcam.h"
#include "platform/common/y4m_camera.h"
#include "platform/video_file.h"
#include "platform/webcam.h"
#include "support/latch.h"
#include "support/scratch_dir.h"

namespace velmora::platform {
namespace {

// OpenCV's own worker threads are not built for ThreadSanitizer, which then
// reports their hand-overs as races; OpenCV does its work on the calling
// thread here, so that what is checked is this program's own sharing.
class OpenCvOnCallingThread : public ::testing::Environment {
 public:
  void SetUp() override { cv::setNumThreads(0); }
};
const auto* const opencv_on_calling_thread = ::testing::AddGlobalTestEnvironment(new OpenCvOnCallingThread);

// Reads until the webcam gives no frame; the release comes once a frame has come.
void release_while_reading(Webcam& cam) {
  test::Latch first_frame(1);
  std::atomic<int> frames{0};
  WebcamRead last;
  std::jthread reader([&] {
    cv::Mat f;
    while ((last = cam.read(f)).status == ReadStatus::ok) {
      if (frames++ == 0) first_frame.count_down();
    }
  });
  first_frame.wait();
  cam.release();
  reader.join();
  EXPECT_EQ(last.status, ReadStatus::gone) << "the read under way ends as released: " << last.why;
  cv::Mat f;
  EXPECT_EQ(cam.read(f).why, "câmera liberada");
  EXPECT_GE(frames.load(), 1);
}

TEST(CloseUnderWay, ReleaseEndsTheTestPatternsWaitForItsNextFrame) {
  // One frame an hour: the second read can only end through the release.
  TestPatternWebcam cam(1.0 / 3600);
  release_while_reading(cam);
}

TEST(CloseUnderWay, ReleaseWhileAVideoFileIsRead) {
  test::ScratchDir dir;
  auto file = dir / "v.avi";
  ASSERT_TRUE(test::write_video(file, {{0, 0, 0}, {80, 0, 0}, {160, 0, 0}}, 200, {64, 48}));
  auto cam = open_webcam(0, {WebcamSource::Kind::file, file});
  ASSERT_TRUE(cam) << cam.error();
  release_while_reading(**cam);
}

TEST(CloseUnderWay, CloseWhileTheY4mCameraWrites) {
  test::ScratchDir dir;
  auto file = dir / "out.y4m";
  auto cam = Y4mFacility(file).open("Velmora", 640, 480, 30);
  ASSERT_TRUE(cam) << cam.error();
  test::Latch first_frame(1);
  std::atomic<int> frames{0};
  std::jthread player([&] {
    cv::Mat bgr(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
    while ((*cam)->send(bgr)) {
      if (frames++ == 0) first_frame.count_down();
    }
  });
  first_frame.wait();
  (*cam)->close();
  player.join();
  EXPECT_FALSE((*cam)->send(cv::Mat(480, 640, CV_8UC3)));

  // Every frame reported sent is in the file, whole.
  const auto header = y4m_header(640, 480, 30).size();
  const auto frame_bytes = 6 + 640 * 480 * 3 / 2;
  auto size = std::filesystem::file_size(file);
  EXPECT_EQ((size - header) % frame_bytes, 0u);
  EXPECT_GE((size - header) / frame_bytes, static_cast<std::uintmax_t>(frames.load()));
}

}  // namespace
}  // namespace velmora::platform
