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
#include "platform/linux/v4l2_tree.h"
#include "support/scratch_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using platform::v4l2::list_capture_nodes;
using test::V4l2Tree;

// Turns each table row into a camera tree on disk, runs the real V4L2 listing and the name filter
// over it, and compares the resulting entries. prepare() writes the files, cameras_of() joins the
// two layers, and the CameraTree suite checks the outcome. The later tests take the layers one by
// one: the node paths asked for, the real capability query, the filter fed with hand-made results,
// and the engine's use of its hook. Throughout, an empty list, meaning a listing that worked, is
// kept distinct from the fallback entry, meaning one that failed.
constexpr std::uint32_t kCapture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
constexpr std::uint32_t kMeta = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
constexpr std::uint32_t kOutput = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
// Carries the capture bit beside the output bit, so such a node passes the capability check. Rows
// that give it one of our own names therefore depend on the name filter to drop it.
constexpr std::uint32_t kLoopback = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
constexpr std::uint32_t kCaptureMplane = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
// Memory-to-memory has a capability bit of its own; neither capture bit is set here, which is why
// the codec row expects no entry.
constexpr std::uint32_t kCodec = V4L2_CAP_VIDEO_M2M_MPLANE | V4L2_CAP_STREAMING;

// The lister goes in as a callable, so listar_cameras runs it itself and can turn its failure into
// the fallback.
std::vector<CameraEntry> cameras_of(const V4l2Tree& tree) {
  return listar_cameras([&] { return list_capture_nodes(tree.roots, V4l2Tree::caps_of); });
}

// Index 0 is also what a real video0 gets, so the name is what tells the two apart in a
// comparison.
const CameraEntry kFallback{0, "Câmera padrão"};

// How much of sysfs there is before the devices go in.
enum class Layout { nothing, sysfs_only, class_is_a_file, video4linux };

struct Device {
  const char* entry;
  const char* name;
  std::uint32_t caps;
  int index = 0;
};

// `name` becomes the last part of the test's name, so it must be unique and made of letters,
// digits or underscores; `what` is free text for messages.
struct TreeCase {
  const char* name;
  const char* what;
  Layout layout;
  std::vector<Device> devices;
  std::vector<std::string> bare_entries;  // class entries with nothing in them, and no node
  std::vector<std::string> removed;       // taken away afterwards, relative to the root
  std::vector<CameraEntry> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TreeCase; without it a failing row would be printed as raw bytes.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.what; }

void prepare(const V4l2Tree& tree, const TreeCase& c) {
  switch (c.layout) {
    case Layout::nothing: break;
    case Layout::sysfs_only: tree.sysfs(); break;
    case Layout::class_is_a_file:
      tree.sysfs();
      // The stream creates no directories, hence sysfs() first. The temporary closes at the end of
      // the statement, so the file is complete before the listing looks at it.
      std::ofstream(tree.class_dir()) << "not a directory";
      break;
    case Layout::video4linux: tree.video4linux(); break;
  }
  for (const auto& d : c.devices) tree.device(d.entry, d.name, d.caps, d.index);
  for (const auto& entry : c.bare_entries) fs::create_directories(tree.class_dir() / entry);
  // Removal comes last because it takes away files the devices loop has just made. An absolute
  // path here would replace the root instead of extending it, and a missing one is ignored without
  // an error.
  for (const auto& path : c.removed) fs::remove(tree.root() / path);
}

class CameraTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(CameraTree, Lists) {
  V4l2Tree tree;
  prepare(tree, GetParam());
  EXPECT_EQ(cameras_of(tree), GetParam().expected) << GetParam().what;
}

// Must stay above kTreeCases, which copies it during in-order initialization. Rows break video1
// and leave video0 intact, showing that one bad node discards the whole list.
const std::vector<Device> kTwoCameras = {{"video0", "Integrated Camera", kCapture}, {"video1", "USB Camera", kCapture}};

const TreeCase kTreeCases[] = {
    {"OwnCameraInTheMiddle", "three cameras of which the second is our own: indices 0 and 2", Layout::video4linux,
     {{"video0", "Integrated Camera", kCapture}, {"video1", "Velmora", kLoopback}, {"video2", "USB Camera", kCapture}},
     {}, {}, {{0, "Integrated Camera"}, {2, "USB Camera"}}},
    {"FilterWordsAnyCase", "the filter words in any letter case; without the hyphen the name is listed",
     Layout::video4linux,
     {{"video0", "VOROVI-RA", kLoopback}, {"video1", "vorovi-ra cam", kLoopback}, {"video2", "Vorovi RA", kCapture},
      {"video3", "My VeLmOrA feed", kLoopback}, {"video4", "Vorovi-Ra", kLoopback}, {"video5", "vorovira", kCapture}},
     {}, {}, {{2, "Vorovi RA"}, {5, "vorovira"}}},
    {"MetadataNodesLeftOut", "metadata nodes of a webcam are left out", Layout::video4linux,
     {{"video0", "HD Webcam: HD Webcam", kCapture, 0}, {"video1", "HD Webcam: HD Webcam", kMeta, 1},
      {"video2", "HD Webcam: IR Camera", kCapture, 2}, {"video3", "HD Webcam: IR Camera", kMeta, 3}},
     {}, {}, {{0, "HD Webcam: HD Webcam"}, {2, "HD Webcam: IR Camera"}}},
    {"NodesThatCannotCapture",
     "output-only loopbacks and codecs are left out; capturing loopbacks and multi-planar capture are listed",
     Layout::video4linux,
     {{"video0", "Dummy video device (0x0000)", kOutput}, {"video1", "bcm2835-codec-decode", kCodec},
      {"video2", "unicam-image", kCaptureMplane}, {"video3", "Loopback video device", kLoopback}},
     {}, {}, {{2, "unicam-image"}, {3, "Loopback video device"}}},
    // No device nodes for the bare entries: querying one would fail the listing.
    {"NumericOrderOnlyVideoN", "devices in numeric order; entries other than videoN are passed over",
     Layout::video4linux, {{"video10", "Camera ten", kCapture}, {"video2", "Camera two", kCapture}},
     {"v4l-subdev0", "vbi0", "radio0", "video", "videox1", "video1a", "video-1"}, {},
     {{2, "Camera two"}, {10, "Camera ten"}}},
    {"EmptyClass", "an empty video4linux class: no cameras, not the fallback", Layout::video4linux, {}, {}, {}, {}},
    {"NoV4l2Driver", "no V4L2 driver loaded: no cameras, not the fallback", Layout::sysfs_only, {}, {}, {}, {}},
    {"NoSysfs", "no sysfs: the fallback alone", Layout::nothing, {}, {}, {}, {kFallback}},
    {"ClassNotADirectory", "a video4linux class that is not a directory: the fallback alone",
     Layout::class_is_a_file, {}, {}, {}, {kFallback}},
    {"UnreadableName", "a name that cannot be read: the fallback alone", Layout::video4linux, kTwoCameras, {},
     {"sys/class/video4linux/video1/name"}, {kFallback}},
    {"UnknownCapabilities", "a node whose capabilities cannot be learnt: the fallback alone", Layout::video4linux,
     kTwoCameras, {}, {"dev/video1"}, {kFallback}},
};

INSTANTIATE_TEST_SUITE_P(V4l2, CameraTree, ::testing::ValuesIn(kTreeCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(V4l2Listing, QueriesTheNodesUnderTheRoot) {
  V4l2Tree tree;
  tree.device("video0", "Integrated Camera", kCapture);
  std::vector<fs::path> asked;
  // Recording the paths shows that the node is asked for once, and under the tree's root rather
  // than in the machine's own /dev.
  auto listed = list_capture_nodes(tree.roots, [&](const fs::path& node) {
    asked.push_back(node);
    return V4l2Tree::caps_of(node);
  });
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(asked, std::vector<fs::path>{tree.root() / "dev" / "video0"});
}

// The real capability query refuses what is not a V4L2 node instead of
// reading garbage capabilities from it.
TEST(QueryDeviceCaps, FailsOnWhatIsNotAVideoNode) {
  test::ScratchDir dir;
  std::ofstream(dir / "video0") << "12345";
  // Three different refusals: a regular file, a path that does not exist, and a character device
  // that opens but does not answer the V4L2 query.
  for (const fs::path& node : {dir / "video0", dir / "video9", fs::path("/dev/null")}) {
    auto caps = platform::v4l2::query_device_caps(node);
    ASSERT_FALSE(caps) << node;
    EXPECT_NE(caps.error().find(node.string()), std::string::npos) << caps.error();
  }
}

TEST(ListarCameras, KeepsIndicesAndFallsBackOnlyOnFailure) {
  using Inputs = std::vector<platform::VideoInput>;
  using R = Result<Inputs>;
  // Indices are carried over, not renumbered: dropping 4 leaves 3 and 7.
  EXPECT_EQ(listar_cameras([] { return R::ok({{3, "A"}, {4, "velmora"}, {7, "B"}}); }),
            (std::vector<CameraEntry>{{3, "A"}, {7, "B"}}));
  EXPECT_EQ(listar_cameras([] { return R::ok({{0, "Velmora"}, {1, "Vorovi-RA"}}); }), std::vector<CameraEntry>{})
      << "only our own cameras: an empty list, not the fallback";
  EXPECT_EQ(listar_cameras([] { return R::fail("DirectShow unavailable"); }), std::vector<CameraEntry>{kFallback});
  // A thrown exception must end in the same fallback as a returned failure, not escape to the
  // caller.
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
  EXPECT_EQ(eng.cams(), (std::vector<CameraEntry>{{0, "Integrated Camera"}, {2, "USB Camera"}}));

  EngineHooks none;
  // Calling an empty std::function throws std::bad_function_call, so the engine has to test the
  // hook first and start with no cameras.
  none.listar_cameras = nullptr;
  EXPECT_TRUE(Engine(Constants{}, none).cams().empty());
}

}  // namespace
}  // namespace velmora
