// The camera capture's outcomes, over OpenCV's real capture of a short video
// (which fails every read once it has ended, as an unplugged camera does) and
// a prepared sysfs tree that says whether the device is still there.

#include "platform/common/capture_webcam.h"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <opencv2/videoio.hpp>

#include "platform/linux/v4l2_tree.h"
#include "platform/video_file.h"
#include "support/scratch_dir.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

class CaptureOutcomes : public testing::Test {
 protected:
  CaptureOutcomes() {
    tree_.device("video0", "USB Camera", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING);
    EXPECT_TRUE(test::write_video(video_, std::vector<cv::Scalar>(kFrames, {0, 200, 0}), 30, {64, 48}));
  }

  // The camera over the video, present while the tree has video0; no pause
  // between failed reads, so that many of them take no time.
  std::unique_ptr<CaptureWebcam> camera() {
    cv::VideoCapture cap(video_.string(), cv::CAP_OPENCV_MJPEG);
    EXPECT_TRUE(cap.isOpened());
    return std::make_unique<CaptureWebcam>(std::move(cap), "câmera 0", [this] { return v4l2::absent(tree_.roots, 0); },
                                           0ms);
  }
  void read_every_frame(Webcam& cam) {
    cv::Mat f;
    for (int i = 0; i < kFrames; ++i) {
      auto got = cam.read(f);
      ASSERT_EQ(got.status, ReadStatus::ok) << "frame " << i << ": " << got.why;
      EXPECT_EQ(f.size(), cv::Size(64, 48));
    }
  }
  // As the kernel lets the device go: its class entry first, the node once udev follows.
  void unplug() { std::filesystem::remove_all(tree_.class_dir() / "video0"); }

  static constexpr int kFrames = 3;
  test::V4l2Tree tree_;
  test::ScratchDir dir_;
  std::filesystem::path video_ = dir_ / "camera.avi";
};

TEST_F(CaptureOutcomes, AnUnpluggedCameraIsGoneAtItsFirstReadWithoutAFrame) {
  auto cam = camera();
  read_every_frame(*cam);
  unplug();
  cv::Mat f;
  auto got = cam->read(f);
  EXPECT_EQ(got.status, ReadStatus::gone);
  EXPECT_EQ(got.why, "câmera ausente: " + tree_.node("video0").string() + " desconectada");
}

TEST_F(CaptureOutcomes, ACameraStillThereThatKeepsFailingIsGoneOnlyAfterSoManyReads) {
  auto cam = camera();
  read_every_frame(*cam);
  cv::Mat f;
  for (int i = 1; i < CaptureWebcam::failed_reads_before_gone; ++i)
    ASSERT_EQ(cam->read(f).status, ReadStatus::no_frame) << "failed read " << i << " is no frame yet";
  auto got = cam->read(f);
  EXPECT_EQ(got.status, ReadStatus::gone);
  EXPECT_EQ(got.why, "câmera ausente: câmera 0 não dá quadros (" +
                         std::to_string(CaptureWebcam::failed_reads_before_gone) + " leituras seguidas falharam)");
}

TEST_F(CaptureOutcomes, ACameraThatDidNotOpenIsGoneSayingWhetherItIsThere) {
  CaptureWebcam there(cv::VideoCapture(), "câmera 0", [this] { return v4l2::absent(tree_.roots, 0); }, 0ms);
  CaptureWebcam missing(cv::VideoCapture(), "câmera 4", [this] { return v4l2::absent(tree_.roots, 4); }, 0ms);
  cv::Mat f;
  EXPECT_EQ(there.read(f).why, "câmera ausente: câmera 0 não abriu (em uso por outro programa?)");
  auto got = missing.read(f);
  EXPECT_EQ(got.status, ReadStatus::gone);
  EXPECT_EQ(got.why, "câmera ausente: " + tree_.node("video4").string() + " não existe");
}

TEST_F(CaptureOutcomes, AReleasedCameraIsGone) {
  auto cam = camera();
  cv::Mat f;
  ASSERT_EQ(cam->read(f).status, ReadStatus::ok);
  cam->release();
  auto got = cam->read(f);
  EXPECT_EQ(got.status, ReadStatus::gone);
  EXPECT_EQ(got.why, "câmera liberada");
}

TEST(V4l2Absent, TheNodeAndTheClassEntrySayWhetherADeviceIsThere) {
  struct Case {
    const char* what;
    void (*change)(const test::V4l2Tree&);
    std::optional<std::string> why;  // after the node's path
  } cases[] = {
      {"both there", [](const test::V4l2Tree&) {}, std::nullopt},
      {"the class entry gone", [](const test::V4l2Tree& t) { std::filesystem::remove_all(t.class_dir() / "video0"); },
       " desconectada"},
      {"the node gone", [](const test::V4l2Tree& t) { std::filesystem::remove(t.node("video0")); }, " não existe"},
      {"a sandbox that hides the whole class", [](const test::V4l2Tree& t) { std::filesystem::remove_all(t.class_dir()); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    test::V4l2Tree tree;
    tree.device("video0", "USB Camera", V4L2_CAP_VIDEO_CAPTURE);
    c.change(tree);
    auto why = v4l2::absent(tree.roots, 0);
    if (c.why)
      EXPECT_EQ(why, tree.node("video0").string() + *c.why) << c.what;
    else
      EXPECT_EQ(why, std::nullopt) << c.what << ": " << *why;
  }
}

}  // namespace
}  // namespace velmora::platform
