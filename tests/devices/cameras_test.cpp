// The camera list: the V4L2 backend over prepared trees, the filter of the
// program's own virtual cameras and the fallback entry.

#include <linux/videodev2.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/cameras.h"
#include "engine/engine.h"
#include "platform/linux/camera_list_linux.h"
#include "support/scratch_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using platform::v4l2::list_capture_nodes;

constexpr std::uint32_t kCapture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
constexpr std::uint32_t kMeta = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
constexpr std::uint32_t kOutput = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
constexpr std::uint32_t kLoopback = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
constexpr std::uint32_t kCaptureMplane = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
constexpr std::uint32_t kCodec = V4L2_CAP_VIDEO_M2M_MPLANE | V4L2_CAP_STREAMING;

// A root laid out like /sys and /dev. Each device node is a plain file that
// holds the capabilities VIDIOC_QUERYCAP would report for it.
class V4l2Tree {
 public:
  V4l2Tree() : dir_("v4l2-tree") {}
  const fs::path& root() const { return dir_.path(); }

  void sysfs() const { fs::create_directories(root() / "sys" / "class"); }
  void video4linux() const { fs::create_directories(class_dir()); }

  // A node as a driver registers it: the sysfs entry (name with sysfs's
  // newline, index, dev) and the device node.
  void node(const std::string& entry, const std::string& name, std::uint32_t caps, int index = 0) const {
    dir_.write(class_dir() / entry / "name", name + "\n");
    dir_.write(class_dir() / entry / "index", std::to_string(index) + "\n");
    dir_.write(class_dir() / entry / "dev", "81:0\n");
    dir_.write(root() / "dev" / entry, std::to_string(caps));
  }

  fs::path class_dir() const { return root() / "sys" / "class" / "video4linux"; }

 private:
  test::ScratchDir dir_;
};

// The capability source of the tests: what the stand-in node holds.
Result<std::uint32_t> caps_from_tree(const fs::path& node) {
  std::ifstream in(node);
  std::uint32_t caps = 0;
  if (!(in >> caps)) return Result<std::uint32_t>::fail("no such node: " + node.string());
  return Result<std::uint32_t>::ok(caps);
}

std::vector<CameraEntry> cameras_of(const V4l2Tree& tree) {
  return listar_cameras([&] { return list_capture_nodes(tree.root(), caps_from_tree); });
}

const CameraEntry kFallback{0, "Câmera padrão"};

struct TreeCase {
  const char* name;
  const char* what;
  void (*prepare)(const V4l2Tree&);
  std::vector<CameraEntry> expected;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.what; }

class CameraTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(CameraTree, Lists) {
  V4l2Tree tree;
  GetParam().prepare(tree);
  EXPECT_EQ(cameras_of(tree), GetParam().expected) << GetParam().what;
}

const TreeCase kTreeCases[] = {
    {"OwnCameraInTheMiddle", "three cameras of which the second is our own: indices 0 and 2",
     [](const V4l2Tree& t) {
       t.video4linux();
       t.node("video0", "Integrated Camera", kCapture);
       t.node("video1", "Velmora", kLoopback);
       t.node("video2", "USB Camera", kCapture);
     },
     {{0, "Integrated Camera"}, {2, "USB Camera"}}},
    {"FilterWordsAnyCase", "the filter words in any letter case; without the hyphen the name is listed",
     [](const V4l2Tree& t) {
       t.video4linux();
       t.node("video0", "VOROVI-RA", kLoopback);
       t.node("video1", "vorovi-ra cam", kLoopback);
       t.node("video2", "Vorovi RA", kCapture);
       t.node("video3", "My VeLmOrA feed", kLoopback);
       t.node("video4", "Vorovi-Ra", kLoopback);
       t.node("video5", "vorovira", kCapture);
     },
     {{2, "Vorovi RA"}, {5, "vorovira"}}},
    {"MetadataNodesLeftOut", "metadata nodes of a webcam are left out",
     [](const V4l2Tree& t) {
       t.video4linux();
       t.node("video0", "HD Webcam: HD Webcam", kCapture, 0);
       t.node("video1", "HD Webcam: HD Webcam", kMeta, 1);
       t.node("video2", "HD Webcam: IR Camera", kCapture, 2);
       t.node("video3", "HD Webcam: IR Camera", kMeta, 3);
     },
     {{0, "HD Webcam: HD Webcam"}, {2, "HD Webcam: IR Camera"}}},
    {"NodesThatCannotCapture",
     "output-only loopbacks and codecs are left out; capturing loopbacks and multi-planar capture are listed",
     [](const V4l2Tree& t) {
       t.video4linux();
       t.node("video0", "Dummy video device (0x0000)", kOutput);
       t.node("video1", "bcm2835-codec-decode", kCodec);
       t.node("video2", "unicam-image", kCaptureMplane);
       t.node("video3", "Loopback video device", kLoopback);
     },
     {{2, "unicam-image"}, {3, "Loopback video device"}}},
    {"NumericOrderOnlyVideoN", "devices in numeric order; entries other than videoN are passed over",
     [](const V4l2Tree& t) {
       t.video4linux();
       t.node("video10", "Camera ten", kCapture);
       t.node("video2", "Camera two", kCapture);
       // No device nodes for these: querying one would fail the listing.
       for (const char* other : {"v4l-subdev0", "vbi0", "radio0", "video", "videox1", "video1a", "video-1"})
         fs::create_directories(t.class_dir() / other);
     },
     {{2, "Camera two"}, {10, "Camera ten"}}},
    {"EmptyClass", "an empty video4linux class: no cameras, not the fallback",
     [](const V4l2Tree& t) { t.video4linux(); }, {}},
    {"NoV4l2Driver", "no V4L2 driver loaded: no cameras, not the fallback", [](const V4l2Tree& t) { t.sysfs(); },
     {}},
    {"NoSysfs", "no sysfs: the fallback alone", [](const V4l2Tree&) {}, {kFallback}},
    {"ClassNotADirectory", "a video4linux class that is not a directory: the fallback alone",
     [](const V4l2Tree& t) {
       t.sysfs();
       std::ofstream(t.class_dir()) << "not a directory";
     },
     {kFallback}},
    {"UnreadableName", "a name that cannot be read: the fallback alone",
     [](const V4l2Tree& t) {
       t.video4linux();
       t.node("video0", "Integrated Camera", kCapture);
       t.node("video1", "USB Camera", kCapture);
       fs::remove(t.class_dir() / "video1" / "name");
     },
     {kFallback}},
    {"UnknownCapabilities", "a node whose capabilities cannot be learnt: the fallback alone",
     [](const V4l2Tree& t) {
       t.video4linux();
       t.node("video0", "Integrated Camera", kCapture);
       t.node("video1", "USB Camera", kCapture);
       fs::remove(t.root() / "dev" / "video1");
     },
     {kFallback}},
};

INSTANTIATE_TEST_SUITE_P(V4l2, CameraTree, ::testing::ValuesIn(kTreeCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(V4l2Listing, QueriesTheNodesUnderTheRoot) {
  V4l2Tree tree;
  tree.video4linux();
  tree.node("video0", "Integrated Camera", kCapture);
  std::vector<fs::path> asked;
  auto listed = list_capture_nodes(tree.root(), [&](const fs::path& node) {
    asked.push_back(node);
    return caps_from_tree(node);
  });
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(asked, std::vector<fs::path>{tree.root() / "dev" / "video0"});
}

// The real capability query refuses what is not a V4L2 node instead of
// reading garbage capabilities from it.
TEST(QueryDeviceCaps, FailsOnWhatIsNotAVideoNode) {
  test::ScratchDir dir("v4l2-query");
  auto plain = dir.write("video0", "12345");
  for (const fs::path& node : {plain, dir.path() / "video9", fs::path("/dev/null")}) {
    auto caps = platform::v4l2::query_device_caps(node);
    ASSERT_FALSE(caps) << node;
    EXPECT_NE(caps.error().find(node.string()), std::string::npos) << caps.error();
  }
}

TEST(ListarCameras, KeepsIndicesAndFallsBackOnlyOnFailure) {
  using Inputs = std::vector<platform::VideoInput>;
  using R = Result<Inputs>;
  EXPECT_EQ(listar_cameras([] { return R::ok({{3, "A"}, {4, "velmora"}, {7, "B"}}); }),
            (std::vector<CameraEntry>{{3, "A"}, {7, "B"}}));
  EXPECT_EQ(listar_cameras([] { return R::ok({{0, "Velmora"}, {1, "Vorovi-RA"}}); }), std::vector<CameraEntry>{})
      << "only our own cameras: an empty list, not the fallback";
  EXPECT_EQ(listar_cameras([] { return R::fail("DirectShow unavailable"); }), std::vector<CameraEntry>{kFallback});
  EXPECT_EQ(listar_cameras([]() -> R { throw std::runtime_error("boom"); }), std::vector<CameraEntry>{kFallback});
}

TEST(EngineCameras, ListedOnceAtConstruction) {
  int calls = 0;
  EngineHooks hooks;
  hooks.listar_cameras = [&] {
    ++calls;
    return std::vector<CameraEntry>{{0, "Integrated Camera"}, {2, "USB Camera"}};
  };
  Engine eng(Constants{}, hooks);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(eng.cams, (std::vector<CameraEntry>{{0, "Integrated Camera"}, {2, "USB Camera"}}));

  EngineHooks none;
  none.listar_cameras = nullptr;
  EXPECT_TRUE(Engine(Constants{}, none).cams.empty());
}

}  // namespace
}  // namespace velmora
