#include "platform/webcam.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/common/test_pattern_webcam.h"
#include "platform/video_file.h"
#include "support/scratch_dir.h"

namespace velmora::platform {
namespace {

using Clock = std::chrono::steady_clock;

bool ok(const WebcamRead& r) { return r.status == ReadStatus::ok; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::shared_ptr<Webcam> open_or_fail(const WebcamSource& source) {
  auto cam = open_webcam(0, source);
  EXPECT_TRUE(cam) << cam.error();
  return cam ? *cam : nullptr;
}

std::filesystem::path write_video(const test::ScratchDir& dir, const std::vector<cv::Scalar>& colours, double fps,
                                  cv::Size size) {
  auto file = dir / "colours.avi";
  EXPECT_TRUE(test::write_video(file, colours, fps, size));
  return file;
}

bool near_colour(const cv::Mat& frame, const cv::Scalar& expected, double tolerance) {
  cv::Scalar got = cv::mean(frame);
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - expected[i]) > tolerance) return false;
  return true;
}

TEST(TestPattern, GivesMovingTimeStampedFramesAtItsRate) {
  auto cam = open_or_fail({WebcamSource::Kind::test_pattern, {}});
  ASSERT_TRUE(cam);
  std::vector<cv::Mat> frames;
  auto start = Clock::now();
  for (int i = 0; i < 4; ++i) {
    cv::Mat f;
    ASSERT_TRUE(ok(cam->read(f)));
    frames.push_back(f);
  }
  // The first frame is due at once and each next one a thirtieth of a second later.
  EXPECT_GE(seconds_since(start), 3.0 / 30.0 - 0.002);
  for (const auto& f : frames) {
    EXPECT_EQ(f.cols, 640);
    EXPECT_EQ(f.rows, 480);
    EXPECT_EQ(f.type(), CV_8UC3);
  }
  // The moving block sits below the bars; it has moved between frames.
  cv::Rect block_row(0, 320, 640, 80);
  EXPECT_GT(cv::norm(frames[0](block_row), frames[1](block_row), cv::NORM_L1), 0.0);
  // Each read hands out a picture of its own, so a frame kept by the caller stays as it was.
  EXPECT_NE(frames[0].data, frames[1].data);
  // The bars carry the colours in blue-green-red order: the sixth is red.
  EXPECT_TRUE(near_colour(frames[0](cv::Rect(5 * 80 + 10, 10, 60, 300)), cv::Scalar(0, 0, 255), 1.0));
}

TEST(TestPattern, ReadsAfterTheReleaseAreGone) {
  TestPatternWebcam cam;
  cv::Mat f;
  ASSERT_TRUE(ok(cam.read(f)));
  cam.release();
  cam.release();
  auto after = cam.read(f);
  EXPECT_EQ(after.status, ReadStatus::gone);
  EXPECT_EQ(after.why, "câmera liberada");
}

TEST(FileWebcam, PlaysTheFileInALoopAtItsOwnRateStretchedTo640x480) {
  test::ScratchDir dir;
  const std::vector<cv::Scalar> colours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}};
  const double fps = 25.0;
  auto file = write_video(dir, colours, fps, {320, 240});
  auto cam = open_or_fail({WebcamSource::Kind::file, file});
  ASSERT_TRUE(cam);
  auto start = Clock::now();
  const int reads = 12;
  for (int i = 0; i < reads; ++i) {
    cv::Mat f;
    ASSERT_TRUE(ok(cam->read(f))) << "frame " << i;
    EXPECT_EQ(f.size(), cv::Size(640, 480));
    EXPECT_EQ(f.type(), CV_8UC3);
    EXPECT_TRUE(near_colour(f, colours[i % colours.size()], 12.0)) << "frame " << i << ": " << cv::mean(f);
  }
  EXPECT_GE(seconds_since(start), (reads - 1) / fps - 0.002);
  cam->release();
  cv::Mat f;
  EXPECT_EQ(cam->read(f).status, ReadStatus::gone);
}

// Through the capture module's boundary: the file's end comes, it no longer
// opens, and the webcam says so instead of giving no frame for ever.
TEST(FileWebcam, AVideoThatDisappearsIsGoneSayingWhich) {
  test::ScratchDir dir;
  auto file = write_video(dir, {{255, 0, 0}, {0, 255, 0}}, 200.0, {64, 48});
  auto cam = open_or_fail({WebcamSource::Kind::file, file});
  ASSERT_TRUE(cam);
  cv::Mat f;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ok(cam->read(f))) << "frame " << i;
  std::filesystem::remove(file);
  auto gone = cam->read(f);
  EXPECT_EQ(gone.status, ReadStatus::gone);
  EXPECT_EQ(gone.why, "câmera ausente: " + file.string() + " não abre mais");
}

TEST(FileWebcam, AFileThatIsNoVideoIsRefusedClearly) {
  test::ScratchDir dir;
  std::ofstream(dir / "notes.txt") << "not a video\n";
  std::ofstream(dir / "empty.avi");
  for (const auto& file : {dir / "missing.avi", dir / "notes.txt", dir / "empty.avi", dir.path()}) {
    auto checked = check_video_file(file);
    EXPECT_FALSE(checked) << file;
    EXPECT_FALSE(checked.error().empty());
    auto cam = open_webcam(0, {WebcamSource::Kind::file, file});
    EXPECT_FALSE(cam) << file;
  }
  auto good = write_video(dir, {{10, 20, 30}}, 10.0, {64, 48});
  EXPECT_TRUE(check_video_file(good)) << check_video_file(good).error();
}

// No camera at these indices: the webcam still opens, as a real one that does
// not open is not a failure of the start, and its reads are gone, saying why
// across the capture module's boundary.
TEST(CameraWebcam, ACameraThatIsNotThereIsGone) {
  if (std::filesystem::exists("/dev/video63")) GTEST_SKIP() << "this machine has a /dev/video63";
  const std::pair<int, std::string> cases[] = {
#ifndef _WIN32
      {63, "câmera ausente: /dev/video63 não existe"},
#endif
      {-1, "câmera ausente: nenhuma câmera escolhida"},
  };
  for (const auto& [index, why] : cases) {
    auto cam = open_webcam(index, {});
    ASSERT_TRUE(cam) << cam.error();
    cv::Mat f;
    for (int i = 0; i < 2; ++i) {
      auto got = (*cam)->read(f);
      EXPECT_EQ(got.status, ReadStatus::gone) << index;
      EXPECT_EQ(got.why, why);
    }
    (*cam)->release();
    EXPECT_EQ((*cam)->read(f).why, "câmera liberada");
  }
}

}  // namespace
}  // namespace velmora::platform
