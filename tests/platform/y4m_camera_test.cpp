/*
 * Drives the y4m camera the way the program would: a facility opens a file, pictures are sent, the
 * camera is closed, and the file is read back. The reading is done by a small parser and a colour
 * formula kept apart from the camera's own code, so a mistake there is not repeated in the check.
 * Later tests reopen a file that already holds frames, offer files and links that must be refused,
 * and probe paths without opening them. Each test works in a scratch folder of its own.
 */
#include "platform/common/y4m_camera.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "support/scratch_dir.h"

namespace velmora::platform {
namespace {

// What a y4m file holds, read by the format's own rules.
struct Y4mFile {
  std::string header;
  int width = 0;
  int height = 0;
  std::vector<std::string> frames;  // each frame's I420 bytes
  bool whole = true;                // no bytes left over after the last frame
};

Y4mFile read_y4m(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Y4mFile y;
  auto eol = all.find('\n');
  // Without a newline there is no header: the size stays 0 by 0 with no frames, yet whole is still
  // true, so callers check the frame count as well.
  if (eol == std::string::npos) return y;
  y.header = all.substr(0, eol + 1);
  std::istringstream fields(all.substr(0, eol));
  for (std::string f; fields >> f;) {
    if (f[0] == 'W') y.width = std::stoi(f.substr(1));
    if (f[0] == 'H') y.height = std::stoi(f.substr(1));
  }
  // I420 holds a full-size Y plane and quarter-size U and V planes: 640x480 gives 460800 bytes.
  // The cast comes first so that the product is not worked out in int.
  const std::size_t frame_bytes = static_cast<std::size_t>(y.width) * y.height * 3 / 2;
  std::size_t at = eol + 1;
  while (at < all.size()) {
    auto line_end = all.find('\n', at);
    // Pixel bytes can be newlines too, so frames are stepped over by size and only the marker line
    // is searched for. The npos test has to come first, since npos + 1 wraps round to 0.
    if (line_end == std::string::npos || all.compare(at, 5, "FRAME") != 0 || line_end + 1 + frame_bytes > all.size()) {
      y.whole = false;
      break;
    }
    y.frames.push_back(all.substr(line_end + 1, frame_bytes));
    at = line_end + 1 + frame_bytes;
  }
  return y;
}

// BT.601 video range, computed from its definition rather than by OpenCV.
cv::Vec3d expected_yuv(double r, double g, double b) {
  // Takes red, green, blue from 0 to 255. White gives Y = 16 + 219 = 235 with U and V at 128; pure
  // red gives about 81, 90 and 240.
  return {16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255, 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255,
          128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255};
}

// The mean Y, U and V of one I420 frame.
cv::Vec3d mean_yuv(const std::string& frame, int w, int h) {
  // The Mat borrows the frame's bytes without copying them. Its constructor wants a non-const
  // pointer, hence the cast; the mean only reads.
  auto plane_mean = [&](std::size_t offset, int pw, int ph) {
    cv::Mat plane(ph, pw, CV_8UC1, const_cast<char*>(frame.data() + offset));
    return cv::mean(plane)[0];
  };
  std::size_t y_bytes = static_cast<std::size_t>(w) * h;
  // For 640x480 the U plane starts at byte 307200 and the V plane at 384000, each 320x240.
  return {plane_mean(0, w, h), plane_mean(y_bytes, w / 2, h / 2), plane_mean(y_bytes + y_bytes / 4, w / 2, h / 2)};
}

// ASSERT macros work only in functions returning void, so a failed opening is recorded here and
// returned as null; the caller must then ASSERT on the pointer. The facility is a temporary, so
// the camera has to outlive it.
std::shared_ptr<VirtualCamera> open_or_fail(const std::filesystem::path& file, int w = 640, int h = 480) {
  auto cam = Y4mFacility(file).open("Velmora", w, h, 30);
  EXPECT_TRUE(cam) << cam.error();
  return cam ? *cam : nullptr;
}

cv::Mat bgr_picture(int w, int h, cv::Scalar bgr) { return cv::Mat(h, w, CV_8UC3, bgr); }

TEST(Y4mCamera, ReadBackGivesEveryFrameAtItsSizeAndColour) {
  test::ScratchDir dir;
  auto file = dir / "out.y4m";
  auto cam = open_or_fail(file);
  ASSERT_TRUE(cam);
  const cv::Scalar colour(30, 60, 200);  // blue-green-red: reads differently in any other order
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cam->send(bgr_picture(640, 480, colour)));
  cam->close();

  auto y = read_y4m(file);
  EXPECT_EQ(y.header, "YUV4MPEG2 W640 H480 F30:1 Ip A1:1 C420jpeg\n");
  EXPECT_EQ(y.width, 640);
  EXPECT_EQ(y.height, 480);
  EXPECT_TRUE(y.whole);
  ASSERT_EQ(y.frames.size(), 3u);
  // The Scalar is blue-green-red and the formula takes red first, so the indexes run backwards:
  // 200, 60, 30 gives about 101, 94 and 192.
  auto want = expected_yuv(colour[2], colour[1], colour[0]);
  // The last frame is measured because a wrong length in an earlier one would shift it.
  auto got = mean_yuv(y.frames[2], 640, 480);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1.5) << "plane " << i;

  // Back to blue-green-red the way a player does it: the colour survives the round trip.
  cv::Mat planes(480 * 3 / 2, 640, CV_8UC1, y.frames[0].data()), back;
  // OpenCV takes I420 as a single-channel picture half as tall again: 720 rows of 640 bytes become
  // a 640x480 colour picture.
  cv::cvtColor(planes, back, cv::COLOR_YUV2BGR_I420);
  cv::Scalar round_trip = cv::mean(back);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(round_trip[i], colour[i], 3.0) << "channel " << i;
}

TEST(Y4mCamera, AVideoLibraryPlaysTheFile) {
  test::ScratchDir dir;
  auto file = dir / "out.y4m";
  auto cam = open_or_fail(file);
  ASSERT_TRUE(cam);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(cam->send(bgr_picture(640, 480, {255, 0, 0})));
  cam->close();
  cv::VideoCapture player(file.string(), cv::CAP_FFMPEG);
  ASSERT_TRUE(player.isOpened());
  int frames = 0;
  for (cv::Mat f; player.read(f); ++frames) {
    EXPECT_EQ(f.size(), cv::Size(640, 480));
    cv::Scalar bgr = cv::mean(f);
    // The bounds are loose because going to video-range YUV and back rounds the colours.
    EXPECT_GT(bgr[0], 240) << "blue";
    EXPECT_LT(bgr[2], 15) << "red";
  }
  EXPECT_EQ(frames, 4);
  EXPECT_NEAR(player.get(cv::CAP_PROP_FPS), 30.0, 0.01);
}

TEST(Y4mCamera, EachOpeningAppendsToTheSameStream) {
  test::ScratchDir dir;
  auto file = dir / "out.y4m";
  for (int session = 0; session < 3; ++session) {
    auto cam = open_or_fail(file);
    ASSERT_TRUE(cam);
    // The sessions add 1, 2 and 3 frames, 6 in all. The factor is 10.0 because a non-constant int
    // would be a narrowing conversion inside the braces.
    for (int i = 0; i < session + 1; ++i) ASSERT_TRUE(cam->send(bgr_picture(640, 480, {10.0 * session, 0, 0})));
    cam->close();
  }
  auto y = read_y4m(file);
  EXPECT_TRUE(y.whole);
  EXPECT_EQ(y.frames.size(), 6u);
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The search starts at 1 to pass over the header that belongs at the start.
  EXPECT_EQ(all.find("YUV4MPEG2", 1), std::string::npos) << "one header only";
}

TEST(Y4mCamera, AFrameCutShortIsDroppedBeforeNewOnesAreAdded) {
  test::ScratchDir dir;
  auto file = dir / "out.y4m";
  {
    // No close() here: letting go of the last reference at the end of the block must be enough to
    // leave a whole frame in the file.
    auto cam = open_or_fail(file);
    ASSERT_TRUE(cam);
    ASSERT_TRUE(cam->send(bgr_picture(640, 480, {0, 255, 0})));
  }
  // A frame marker with 1000 of the 460800 bytes it needs, as if writing had stopped midway. The
  // temporary stream closes at the semicolon, so the tail is in the file before the camera reopens
  // it.
  std::ofstream(file, std::ios::binary | std::ios::app) << "FRAME\n" << std::string(1000, '\x10');
  auto cam = open_or_fail(file);
  ASSERT_TRUE(cam);
  ASSERT_TRUE(cam->send(bgr_picture(640, 480, {0, 255, 0})));
  cam->close();
  auto y = read_y4m(file);
  EXPECT_TRUE(y.whole);
  EXPECT_EQ(y.frames.size(), 2u);
}

TEST(Y4mCamera, AFileWithOtherContentIsLeftAlone) {
  test::ScratchDir dir;
  const std::string cases[] = {
      "a letter, not a video\n",
      "YUV4MPEG2 W320 H240 F30:1 Ip A1:1 C420jpeg\nFRAME\n",  // another size: frames would not fit
      "YUV4MPEG2 W640 H480 F25:1 Ip A1:1 C420jpeg\n",          // another rate
  };
  for (const auto& content : cases) {
    auto file = dir / "taken.y4m";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    auto cam = Y4mFacility(file).open("Velmora", 640, 480, 30);
    ASSERT_FALSE(cam) << content;
    EXPECT_NE(cam.error().find(file.string()), std::string::npos) << cam.error();
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), content);
  }
}

#ifndef _WIN32
TEST(Y4mCamera, ANewFileIsTheUsersAlone) {
  test::ScratchDir dir;
  auto file = dir / "out.y4m";
  // With this mask a file created as 0666 would end up 0644, so 0600 can only come from the camera
  // itself. The mask belongs to the whole process and is put back before an ASSERT can leave the
  // test.
  mode_t old_mask = ::umask(022);
  auto cam = open_or_fail(file);
  ::umask(old_mask);
  ASSERT_TRUE(cam);
  cam->close();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a video of the user's face, readable by nobody else";
}

// What another user could have planted at the file's path: each is refused,
// and nothing is written anywhere.
TEST(Y4mCamera, NoPlantedFileOrLinkIsFollowed) {
  // The planted videos carry the very header this opening expects, so their content gives no
  // ground for refusal; only the link or the owner does.
  const std::string header = y4m_header(640, 480, 30);
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::string error;
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& elsewhere)> plant;
    bool needs_root = false;
  } cases[] = {
      {"a dangling link into another folder", "link simbólico",
       [](auto& file, auto& elsewhere) { std::filesystem::create_symlink(elsewhere / "made.y4m", file); }},
      {"a link to a video of the same size", "link simbólico",
       [&](auto& file, auto& elsewhere) {
         std::ofstream(elsewhere / "made.y4m", std::ios::binary) << header;
         std::filesystem::create_symlink(elsewhere / "made.y4m", file);
       }},
      {"a named pipe", "não é um arquivo comum", [](auto& file, auto&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"another user's video of the same size", "outro usuário",
       [&](auto& file, auto&) {
         std::ofstream(file, std::ios::binary) << header;
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) {
      std::cout << "left out, it needs root to make another user's file: " << c.name << "\n";
      continue;
    }
    test::ScratchDir dir, elsewhere;
    auto file = dir / "out.y4m";
    c.plant(file, elsewhere.path());
    // is_regular_file follows links, so a link to a video is measured by its target; the pipe and
    // the dangling link count as 0.
    auto before = std::filesystem::is_regular_file(file) ? std::filesystem::file_size(file) : 0;
    auto cam = Y4mFacility(file).open("Velmora", 640, 480, 30);
    ASSERT_FALSE(cam) << c.name;
    EXPECT_NE(cam.error().find(c.error), std::string::npos) << c.name << ": " << cam.error();
    if (std::filesystem::is_regular_file(file)) {
      EXPECT_EQ(std::filesystem::file_size(file), before) << c.name;
    }
    auto made = elsewhere / "made.y4m";
    // Either the dangling link's target was not created, or the linked video still holds its
    // header and nothing more.
    EXPECT_TRUE(!std::filesystem::exists(made) || std::filesystem::file_size(made) == header.size()) << c.name;
  }
  // Skipping returns from the test, so it waits until the cases that need no root have run.
  if (!root) GTEST_SKIP() << "another user's file needs root (chown) to be made";
}
#endif

TEST(Y4mCamera, RefusesSizesAndRatesI420CannotCarry) {
  test::ScratchDir dir;
  // I420 halves both sides for its colour planes, so 641 and 481 do not fit. Each case has one bad
  // value, which must be the reason for its refusal.
  const std::array<int, 3> cases[] = {{641, 480, 30}, {640, 481, 30}, {0, 480, 30}, {-640, 480, 30}, {640, 480, 0}};
  for (auto [w, h, fps] : cases) {
    auto cam = Y4mFacility(dir / "out.y4m").open("Velmora", w, h, fps);
    EXPECT_FALSE(cam) << w << "x" << h << "@" << fps;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out.y4m")) << "nothing made for a refused opening";
}

TEST(Y4mCamera, SendTakesColourPicturesOnlyAndStretchesOtherSizes) {
  test::ScratchDir dir;
  auto file = dir / "out.y4m";
  auto cam = open_or_fail(file);
  ASSERT_TRUE(cam);
  EXPECT_FALSE(cam->send(cv::Mat()));
  EXPECT_FALSE(cam->send(cv::Mat(480, 640, CV_8UC1, cv::Scalar(0))));
  EXPECT_FALSE(cam->send(cv::Mat(480, 640, CV_8UC4, cv::Scalar(0, 0, 0, 0))));
  EXPECT_FALSE(cam->send(cv::Mat(480, 640, CV_16UC3, cv::Scalar(0, 0, 0))));
  EXPECT_TRUE(cam->send(bgr_picture(1280, 720, {0, 0, 255})));
  // An odd size is fine for a picture, though not for the camera, because it is stretched to
  // 640x480 before being stored.
  EXPECT_TRUE(cam->send(bgr_picture(321, 241, {0, 0, 255})));
  cam->close();
  EXPECT_FALSE(cam->send(bgr_picture(640, 480, {0, 0, 255}))) << "closed";
  // Closing twice must do no harm.
  cam->close();

  auto y = read_y4m(file);
  EXPECT_TRUE(y.whole);
  ASSERT_EQ(y.frames.size(), 2u);
  auto want = expected_yuv(255, 0, 0);
  // Frame 1 is the one stretched from 321x241; the four refused pictures left nothing in the file.
  auto got = mean_yuv(y.frames[1], 640, 480);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1.5) << "plane " << i;
}

TEST(Y4mFacility, ProbeSaysWhetherTheFileCanBeWritten) {
  test::ScratchDir dir;
  std::filesystem::create_directory(dir / "folder");
  std::ofstream(dir / "old.y4m") << "";
#ifndef _WIN32
  // The target is usable by itself, so a refusal can only be due to the link.
  std::filesystem::create_symlink(dir / "old.y4m", dir / "link.y4m");
#endif
  struct Case {
    std::filesystem::path file;
    bool usable;
  } cases[] = {
      {dir / "new.y4m", true},
      {dir / "old.y4m", true},
      {dir / "missing" / "new.y4m", false},
      {dir / "folder", false},
#ifndef _WIN32
      {dir / "link.y4m", false},
#endif
  };
  for (const auto& c : cases) {
    auto probed = Y4mFacility(c.file).probe();
    EXPECT_EQ(static_cast<bool>(probed), c.usable) << c.file << ": " << probed.error();
    if (!c.usable) {
      EXPECT_FALSE(probed.error().empty());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "new.y4m")) << "probing makes nothing";
  EXPECT_EQ(Y4mFacility(dir / "new.y4m").name(), "y4m:" + (dir / "new.y4m").string());
}

}  // namespace
}  // namespace velmora::platform
