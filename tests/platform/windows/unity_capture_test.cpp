// The Unity Capture camera against the driver's side of its shared memory,
// played here by the test as the driver's filter plays it: the filter makes
// the mutex, the "sent" event and the mapping once a program watches.

#include "platform/windows/unity_capture_windows.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/common/os_backends.h"

namespace velmora::platform::unity_capture {
namespace {

TEST(UnityCapture, TheDriversClassIdsGiveTheDeviceNumber) {
  const struct {
    const char* clsid;
    std::optional<int> number;
  } cases[] = {
      {"{5C2CD55C-92AD-4999-8666-912BD3E70010}", 0},
      {"{5c2cd55c-92ad-4999-8666-912bd3e70012}", 1},  // any case
      {"{5C2CD55C-92AD-4999-8666-912BD3E70013}", 2},
      {"{5C2CD55C-92AD-4999-8666-912BD3E70011}", std::nullopt},  // its property page
      {"{5C2CD55C-92AD-4999-8666-912BD3E7000F}", std::nullopt},
      {"{5C2CD55C-92AD-4999-8666-912BD3E70020}", 15},
      {"{5C2CD55C-92AD-4999-8666-912BD3E700G0}", std::nullopt},
      {"{5C2CD55C-92AD-4999-8666-912BD3E70010", std::nullopt},
      {"{860BB310-5D01-11D0-BD3B-00A0C911CE86}", std::nullopt},  // a camera of another kind
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(device_number(c.clsid), c.number) << c.clsid;
  EXPECT_EQ(object_name("Mutx", 0), "UnityCapture_Mutx");
  EXPECT_EQ(object_name("Data", 2), "UnityCapture_Data2");
}

// The filter's objects for device `number`, as the driver makes them.
class DriverSide {
 public:
  explicit DriverSide(int number, DWORD room = 640 * 480 * 4) {
    mutex_ = CreateMutexA(nullptr, FALSE, object_name("Mutx", number).c_str());
    sent_ = CreateEventA(nullptr, FALSE, FALSE, object_name("Sent", number).c_str());
    mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Header) + room,
                                  object_name("Data", number).c_str());
    header_ = static_cast<Header*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, 0));
    if (header_) header_->max_bytes = room;
  }
  ~DriverSide() {
    if (header_) UnmapViewOfFile(header_);
    for (HANDLE h : {mutex_, sent_, mapping_})
      if (h) CloseHandle(h);
  }
  DriverSide(const DriverSide&) = delete;
  DriverSide& operator=(const DriverSide&) = delete;

  bool ready() const { return mutex_ && sent_ && header_; }
  bool frame_sent() const { return WaitForSingleObject(sent_, 0) == WAIT_OBJECT_0; }
  const Header& header() const { return *header_; }
  const std::uint8_t* pixel(int x, int y) const {
    return reinterpret_cast<const std::uint8_t*>(header_ + 1) + (static_cast<std::size_t>(y) * header_->width_px + x) * 4;
  }

 private:
  HANDLE mutex_ = nullptr, sent_ = nullptr, mapping_ = nullptr;
  Header* header_ = nullptr;
};

cv::Mat halves(int width, int height) {
  cv::Mat m(height, width, CV_8UC3, cv::Scalar(255, 0, 0));                  // blue left
  m(cv::Rect(width / 2, 0, width - width / 2, height)) = cv::Scalar(0, 0, 255);  // red right
  return m;
}

TEST(UnityCapture, FramesReachTheDriverInItsOrderAtTheCamerasSize) {
  DriverSide driver(3);
  ASSERT_TRUE(driver.ready());
  Camera cam(3, 640, 480);
  // A smaller frame is stretched to the camera's size.
  for (cv::Size size : {cv::Size(640, 480), cv::Size(320, 240)}) {
    ASSERT_TRUE(cam.send(halves(size.width, size.height))) << size.width;
    EXPECT_TRUE(driver.frame_sent()) << size.width;
    const Header& h = driver.header();
    EXPECT_EQ(h.width_px, 640);
    EXPECT_EQ(h.height_px, 480);
    EXPECT_EQ(h.stride_px, 640);
    EXPECT_EQ(h.format, 0) << "8-bit red, green, blue, alpha";
    const std::uint8_t* left = driver.pixel(10, 240);
    const std::uint8_t* right = driver.pixel(630, 240);
    EXPECT_EQ(std::vector<int>(left, left + 3), (std::vector<int>{0, 0, 255})) << "blue, as red-green-blue";
    EXPECT_EQ(std::vector<int>(right, right + 3), (std::vector<int>{255, 0, 0})) << "red, as red-green-blue";
  }
}

TEST(UnityCapture, NobodyWatchingIsNoRefusalAndAClosedCameraRefuses) {
  Camera cam(4, 640, 480);
  EXPECT_TRUE(cam.send(halves(640, 480))) << "no program watches device 4 yet: the frame is not wanted";
  {
    DriverSide late(4);  // a program starts watching: the next frame goes to it
    ASSERT_TRUE(late.ready());
    ASSERT_TRUE(cam.send(halves(640, 480)));
    EXPECT_TRUE(late.frame_sent());
  }
  DriverSide small(5, 16);  // room for less than one picture: nothing is written over
  ASSERT_TRUE(small.ready());
  Camera other(5, 640, 480);
  EXPECT_TRUE(other.send(halves(640, 480)));
  EXPECT_FALSE(small.frame_sent());
  EXPECT_EQ(small.header().width_px, 0);

  cam.close();
  EXPECT_FALSE(cam.send(halves(640, 480)));
  EXPECT_FALSE(cam.send(cv::Mat())) << "an empty frame is refused as well";
}

TEST(UnityCapture, TheFacilityNamesADeviceThatIsNotThere) {
  // Wine, like a machine without the driver, has no such DirectShow device.
  auto facility = system_virtual_camera_facility();
  EXPECT_EQ(facility->name(), "Unity Capture");
  auto probe = facility->probe();
  ASSERT_FALSE(probe);
  EXPECT_NE(probe.error().find("Unity Capture"), std::string::npos) << probe.error();
  auto opened = facility->open("Velmora", 640, 480, 30);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("\"Velmora\""), std::string::npos) << opened.error();
  EXPECT_FALSE(facility->open("Velmora", 0, 480, 30));
}

}  // namespace
}  // namespace velmora::platform::unity_capture
