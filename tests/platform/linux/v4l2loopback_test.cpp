/*
 * Checks how a virtual camera is found by its card label and then opened, over a scratch tree in
 * place of the real sysfs and dev. The lookup depends on the name files of the class entries, the
 * probe on the module's directory, and opening on the device node as well, so each test prepares
 * only the parts its step reads. No real loopback device takes part: the outcomes of open covered
 * here are its refusals, each told apart by its error text.
 */
#include "platform/linux/v4l2loopback_linux.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/linux/v4l2_tree.h"
#include "support/scratch_dir.h"

namespace velmora::platform {
namespace {

using test::V4l2Tree;

// The label must match whole, apart from a line end, and the lowest device number wins. With
// video10 and video9 both named Velmora the answer is video9, although "video10" sorts first as
// text.
TEST(V4l2Loopback, FindsTheDeviceWhoseCardLabelIsTheName) {
  struct Case {
    const char* what;
    // Class entry and the exact text of its name file; nullopt leaves that file out.
    std::vector<std::pair<std::string, std::optional<std::string>>> devices;
    std::string name;
    std::optional<std::string> found;  // nothing: no such device
  } cases[] = {
      {"the one named so", {{"video0", "Integrated Camera\n"}, {"video2", "Velmora\n"}}, "Velmora", "video2"},
      {"without a line end", {{"video4", "Velmora"}}, "Velmora", "video4"},
      {"the second name", {{"video1", "Vorovi-RA\n"}}, "Vorovi-RA", "video1"},
      {"the lowest number of several, by number", {{"video10", "Velmora\n"}, {"video9", "Velmora\n"}}, "Velmora", "video9"},
      {"letter case counts", {{"video0", "velmora\n"}}, "Velmora", std::nullopt},
      {"a longer name is another name", {{"video0", "Velmora 2\n"}}, "Velmora", std::nullopt},
      {"a shorter name is another name", {{"video0", "Velm\n"}}, "Velmora", std::nullopt},
      {"blanks count", {{"video0", " Velmora\n"}}, "Velmora", std::nullopt},
      {"an entry without a name is passed over", {{"video0", std::nullopt}, {"video3", "Velmora\n"}}, "Velmora", "video3"},
      {"only video devices", {{"v4l-subdev0", "Velmora\n"}, {"videoX", "Velmora\n"}, {"video", "Velmora\n"}}, "Velmora",
       std::nullopt},
      {"no devices at all", {}, "Velmora", std::nullopt},
  };
  for (const auto& c : cases) {
    V4l2Tree tree;
    // Makes the class even for the case without devices; a tree with no class at all has a test of
    // its own below.
    tree.video4linux();
    for (const auto& [entry, name] : c.devices) tree.entry(entry, name);
    auto found = find_video_device(c.name, tree.roots);
    if (c.found) {
      ASSERT_TRUE(found) << c.what << ": " << found.error();
      EXPECT_EQ(*found, tree.node(*c.found)) << c.what;
    } else {
      ASSERT_FALSE(found) << c.what << ": found " << *found;
      EXPECT_NE(found.error().find("\"" + c.name + "\""), std::string::npos) << found.error();
    }
  }
}

TEST(V4l2Loopback, NoVideoClassAtAllIsNoDevice) {
  test::ScratchDir dir;
  auto found = find_video_device("Velmora", v4l2::Roots::under(dir.path()));
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("card_label"), std::string::npos) << "says how to make it: " << found.error();
}

TEST(V4l2Loopback, UsableOnceTheModuleIsLoaded) {
  V4l2Tree tree;
  V4l2LoopbackFacility facility(tree.roots);
  EXPECT_EQ(facility.name(), "v4l2loopback");
  auto before = facility.probe();
  EXPECT_FALSE(before);
  EXPECT_NE(before.error().find("v4l2loopback"), std::string::npos);
  // The facility was made before the module appeared, so probe has to look at the tree on each
  // call and not keep its first answer.
  tree.module("v4l2loopback");
  EXPECT_TRUE(facility.probe());
}

TEST(V4l2Loopback, OpeningSaysWhatIsWrongWithTheDevice) {
  V4l2Tree tree;
  tree.module("v4l2loopback");
  tree.entry("video0", "Velmora\n");  // named, but its node is missing
  tree.entry("video1", "Vorovi-RA\n");
  // The entry calls above have already made the dev directory, without which this file could not
  // be created.
  std::ofstream(tree.node("video1")) << "";  // a node that is a plain file: no video device behind it
  V4l2LoopbackFacility facility(tree.roots);

  auto missing = facility.open("Velmora", 640, 480, 30);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find(tree.node("video0").string()), std::string::npos) << missing.error();

  auto not_video = facility.open("Vorovi-RA", 640, 480, 30);
  ASSERT_FALSE(not_video);
  EXPECT_NE(not_video.error().find("não é um dispositivo de vídeo"), std::string::npos) << not_video.error();

  auto nobody = facility.open("Nobody", 640, 480, 30);
  ASSERT_FALSE(nobody);
  EXPECT_NE(nobody.error().find("\"Nobody\""), std::string::npos) << nobody.error();

  EXPECT_FALSE(facility.open("Vorovi-RA", 641, 480, 30)) << "an odd width";
}

// Run as a user who may not open the node: as root the test drops to nobody
// in a child process, since root opens anything.
TEST(V4l2Loopback, NoPermissionIsSaidAsSuch) {
  V4l2Tree tree;
  tree.entry("video5", "Velmora\n");
  std::ofstream(tree.node("video5")) << "";
  // Owner only, so the child is refused once it has stopped being root.
  ASSERT_EQ(::chmod(tree.node("video5").c_str(), 0600), 0);
  // The way down to the node stays open to every user.
  for (auto p = tree.node("video5").parent_path(); p != tree.root().parent_path(); p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  V4l2LoopbackFacility facility(tree.roots);

  // Carries the child's message back, since a failed expectation in a forked child would not reach
  // the parent's test result.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // The child must leave through _exit: returning from here would run the destructors and delete
  // the tree the parent still uses.
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    // Also reached after a drop from root, but there chmod fails, as the file belongs to root, and
    // mode 0600 still refuses the child.
    if (::geteuid() != 0) ::chmod(tree.node("video5").c_str(), 0);  // not root from the start: take own access away
    auto opened = facility.open("Velmora", 640, 480, 30);
    std::string said = opened ? "opened" : opened.error();
    (void)!::write(pipe_fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buf[512];
  // Ends when read returns 0, which needs every write end closed; that is why the parent closed
  // its own copy first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become another user";
  EXPECT_NE(said.find("sem permissão"), std::string::npos) << said;
  EXPECT_NE(said.find(tree.node("video5").string()), std::string::npos) << said;
}

}  // namespace
}  // namespace velmora::platform
