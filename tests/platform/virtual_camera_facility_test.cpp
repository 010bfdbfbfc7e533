/*
 * Checks that the choice's kind decides which facility is made: a Y4M file, one that refuses to
 * open, or the system's own.
 */
#include "platform/virtual_camera.h"

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace velmora::platform {
namespace {

TEST(VirtualCameraFacility, TheChoiceNamesTheFacility) {
  test::ScratchDir dir;
  auto y4m = virtual_camera_facility({VirtualCameraChoice::Kind::y4m, dir / "out.y4m"});
  EXPECT_EQ(y4m->name(), "y4m:" + (dir / "out.y4m").string());
  EXPECT_TRUE(y4m->probe());

  auto none = virtual_camera_facility({VirtualCameraChoice::Kind::none, {}});
  EXPECT_FALSE(none->probe());
  EXPECT_FALSE(none->name().empty());
  EXPECT_FALSE(none->open("Velmora", 640, 480, 30));

  // A default-made choice means the system's facility; its name is compared only outside Windows.
  auto system = virtual_camera_facility({});
#ifndef _WIN32
  EXPECT_EQ(system->name(), "v4l2loopback");
#endif
}

}  // namespace
}  // namespace velmora::platform
