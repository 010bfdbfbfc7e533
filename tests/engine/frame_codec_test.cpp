/*
 * Round-trips synthetic pictures through encode_jpeg, decode_jpeg and preview_jpeg and compares
 * single pixels well inside flat colour areas, where JPEG loss is small. The quadrants helper
 * makes most of the inputs, expect_near_colour judges the outputs, and opencv_encode supplies
 * pictures this codec did not write itself. Input that cannot be coded is expected to come back as
 * an empty picture or an empty byte vector, not as an exception.
 */
#include <gtest/gtest.h>

#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/frame_codec.h"

namespace velmora {
namespace {

// Four quadrants of distinct colours, which survive JPEG at any quality.
cv::Mat quadrants(int w, int h) {
  // Scalars are blue, green, red, so this fill is red and remains only in the top left once the
  // other three are painted. The halves round down, so an odd width or height would leave its last
  // column or row red.
  cv::Mat m(h, w, CV_8UC3, cv::Scalar(0, 0, 220));
  m(cv::Rect(w / 2, 0, w / 2, h / 2)).setTo(cv::Scalar(0, 200, 0));
  m(cv::Rect(0, h / 2, w / 2, h / 2)).setTo(cv::Scalar(210, 0, 0));
  m(cv::Rect(w / 2, h / 2, w / 2, h / 2)).setTo(cv::Scalar(240, 240, 240));
  return m;
}

// The pixel is read as three bytes without conversion, so m must be CV_8UC3 and the point, x
// before y, must lie inside it. Each channel may be off by 12 to absorb JPEG loss.
void expect_near_colour(const cv::Mat& m, cv::Point at, cv::Vec3b bgr) {
  auto got = m.at<cv::Vec3b>(at);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], bgr[c], 12) << "channel " << c << " at " << at;
}

std::vector<std::uint8_t> opencv_encode(const cv::Mat& m, const std::string& ext) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(cv::imencode(ext, m, out));
  return out;
}

TEST(FrameCodec, AFrameComesBackInBlueGreenRedOrderAtItsSize) {
  auto jpg = encode_jpeg(quadrants(640, 480), kWireQuality);
  ASSERT_GT(jpg.size(), 2u);
  EXPECT_EQ(jpg[0], 0xFF);
  EXPECT_EQ(jpg[1], 0xD8);
  cv::Mat back = decode_jpeg(jpg);
  ASSERT_EQ(back.type(), CV_8UC3);
  EXPECT_EQ(back.size(), cv::Size(640, 480));
  // The quadrants meet at x 320 and y 240, so each point sits deep in one of them. Swapped
  // channels would turn 0, 0, 220 into 220, 0, 0 and fail here.
  expect_near_colour(back, {100, 100}, {0, 0, 220});
  expect_near_colour(back, {500, 100}, {0, 200, 0});
  expect_near_colour(back, {100, 400}, {210, 0, 0});
  expect_near_colour(back, {500, 400}, {240, 240, 240});
  // OpenCV reads what the face service is sent just the same.
  cv::Mat theirs = cv::imdecode(jpg, cv::IMREAD_COLOR);
  ASSERT_FALSE(theirs.empty());
  expect_near_colour(theirs, {100, 400}, {210, 0, 0});
}

TEST(FrameCodec, OtherKindsOfPictureStillDecodeToColour) {
  cv::Mat grey(120, 160, CV_8UC1, cv::Scalar(90));
  cv::Mat from_grey_jpeg = decode_jpeg(opencv_encode(grey, ".jpg"));
  ASSERT_EQ(from_grey_jpeg.type(), CV_8UC3);
  expect_near_colour(from_grey_jpeg, {10, 10}, {90, 90, 90});

  cv::Mat from_png = decode_jpeg(opencv_encode(quadrants(64, 48), ".png"));
  ASSERT_EQ(from_png.size(), cv::Size(64, 48));
  expect_near_colour(from_png, {50, 40}, {240, 240, 240});

  // A JPEG cut short still gives a whole picture, its top intact.
  auto jpg = encode_jpeg(quadrants(640, 480), kWireQuality);
  // Rows are coded from the top down, so losing the last third of the bytes costs the lower rows
  // and leaves row 100 of 480 readable.
  jpg.resize(jpg.size() * 2 / 3);
  cv::Mat cut = decode_jpeg(jpg);
  ASSERT_EQ(cut.size(), cv::Size(640, 480));
  expect_near_colour(cut, {100, 100}, {0, 0, 220});
}

TEST(FrameCodec, WhatIsNoPictureGivesNone) {
  const std::vector<std::vector<std::uint8_t>> bodies = {
      {}, {1, 2, 3}, {0xFF, 0xD8, 0xFF}, std::vector<std::uint8_t>(1000, 0x55)};
  for (const auto& body : bodies) EXPECT_TRUE(decode_jpeg(body).empty()) << body.size() << " bytes";
  EXPECT_TRUE(encode_jpeg(cv::Mat(), kWireQuality).empty());
  EXPECT_TRUE(encode_jpeg(cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)), kWireQuality).empty());
  EXPECT_TRUE(preview_jpeg(cv::Mat()).empty());
}

TEST(FrameCodec, APictureHeaderAskingForTooManyPixelsIsRefused) {
  auto jpg = encode_jpeg(quadrants(16, 16), kWireQuality);
  // The start-of-frame marker holds the height and then the width, two bytes each.
  for (std::size_t i = 0; i + 8 < jpg.size(); ++i) {
    // FF C0 is followed by two length bytes and one precision byte, which puts height and width at
    // offsets 5 to 8. All ones there claim 65535 by 65535 pixels, over four billion, from a tiny
    // file.
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) {
      jpg[i + 5] = jpg[i + 6] = jpg[i + 7] = jpg[i + 8] = 0xFF;
      break;
    }
  }
  EXPECT_TRUE(decode_jpeg(jpg).empty());
}

TEST(FrameCodec, ThePreviewIsSmallAndTheWorkersEachCodeOnTheirOwn) {
  cv::Mat frame = quadrants(640, 480);
  std::vector<std::jthread> workers;
  // The vector has its full size before a worker starts, so the references stay valid, and each
  // worker writes only its own element.
  std::vector<cv::Mat> previews(4);
  for (auto& preview : previews)
    workers.emplace_back([&frame, &preview] {
      for (int i = 0; i < 20; ++i) preview = decode_jpeg(preview_jpeg(decode_jpeg(encode_jpeg(frame, kWireQuality))));
    });
  // Destroying a jthread joins it; without this the loop below would read pictures that are still
  // being written.
  workers.clear();
  for (const auto& preview : previews) {
    ASSERT_EQ(preview.size(), cv::Size(kPreviewWidthPx, kPreviewHeightPx));
    expect_near_colour(preview, {250, 200}, {240, 240, 240});
  }
}

}  // namespace
}  // namespace velmora
