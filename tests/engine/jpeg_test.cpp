/*
 * Checks encode_jpeg and decode_jpeg on pictures of known colour, and in both directions against
 * OpenCV's own JPEG coder. Bytes or pictures that do not qualify must give an empty result.
 */
#include "engine/jpeg.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace velmora {
namespace {

TEST(Jpeg, ARoundTripKeepsSizeAndColourAndOpenCvReadsIt) {
  cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(40, 120, 220));
  cv::rectangle(picture, {100, 100, 200, 150}, cv::Scalar(200, 30, 10), cv::FILLED);
  auto jpg = encode_jpeg(picture, 80);
  ASSERT_FALSE(jpg.empty());
  cv::Mat back = decode_jpeg(jpg);
  ASSERT_EQ(back.size(), picture.size());
  ASSERT_EQ(back.type(), CV_8UC3);
  // Here at takes the row before the column, so (170, 200) lies inside the rectangle, which spans
  // columns 100 to 299 and rows 100 to 249. The norm is the distance over the three channels
  // together.
  EXPECT_LT(cv::norm(back.at<cv::Vec3b>(50, 50), cv::Vec3b(40, 120, 220)), 12);
  EXPECT_LT(cv::norm(back.at<cv::Vec3b>(170, 200), cv::Vec3b(200, 30, 10)), 12);
  EXPECT_EQ(cv::imdecode(jpg, cv::IMREAD_COLOR).size(), picture.size()) << "a service decoding with OpenCV reads it";
}

TEST(Jpeg, APartOfALargerPictureIsEncodedAsItself) {
  cv::Mat whole(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  whole(cv::Rect(320, 0, 320, 480)).setTo(cv::Scalar(255, 255, 255));
  // This is a view into whole, not a copy: its rows hold 960 bytes but start 1920 bytes apart. An
  // encoder that took the pixels as one unbroken run would mix in black, and the mean would fall
  // well below 250.
  cv::Mat right = whole(cv::Rect(320, 0, 320, 480));
  cv::Mat back = decode_jpeg(encode_jpeg(right, 90));
  ASSERT_EQ(back.size(), cv::Size(320, 480));
  EXPECT_GT(cv::mean(back)[0], 250);
}

TEST(Jpeg, AGreyPictureDecodesToThreeChannels) {
  std::vector<std::uint8_t> grey;
  cv::imencode(".jpg", cv::Mat(48, 64, CV_8UC1, cv::Scalar(128)), grey);
  cv::Mat back = decode_jpeg(grey);
  ASSERT_EQ(back.type(), CV_8UC3);
  EXPECT_NEAR(cv::mean(back)[1], 128, 3);
}

TEST(Jpeg, WhatIsNoPictureGivesNothing) {
  auto jpg = encode_jpeg(cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3)), 80);
  // The last case is the first 20 bytes of a real JPEG, so it has the right signature but no
  // picture behind it.
  const std::vector<std::vector<std::uint8_t>> cases = {
      {}, {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}, std::vector<std::uint8_t>(jpg.begin(), jpg.begin() + 20)};
  for (const auto& bytes : cases) EXPECT_TRUE(decode_jpeg(bytes).empty()) << bytes.size() << " bytes";
  EXPECT_TRUE(encode_jpeg(cv::Mat(), 80).empty());
  EXPECT_TRUE(encode_jpeg(cv::Mat(4, 4, CV_8UC4), 80).empty()) << "only blue-green-red pictures";
}

}  // namespace
}  // namespace velmora
