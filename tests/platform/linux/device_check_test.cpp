// The device check's Linux lines from prepared facts: a /sys and /dev tree,
// an environment, a sound server's answers, and real commands run.

#include "platform/linux/device_check_linux.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/scratch_dir.h"

namespace velmora::platform::linux_check {
namespace {

using namespace std::chrono_literals;

// A card with either label is accepted, while the suggested fix must use the first one.
const std::vector<std::string> kLabels = {"Velmora", "Vorovi-RA"};
// The modes a failing virtual camera line must list; the vectors are compared whole, so order
// counts too.
const std::vector<std::string> kVideoModes = {"gpu", "api"};

// Holds just the sysfs and dev files the checks read, so a test describes a machine by adding a
// module and devices to an empty one.
class Tree {
  test::ScratchDir dir_;

 public:
  // Must stay below dir_: members are initialised in the order they are declared, and both paths
  // are made from it.
  v4l2::Roots roots{dir_ / "sys", dir_ / "dev"};
  // The class directory exists from the start, so a tree without devices shows an empty class, not
  // an absent one.
  Tree() {
    std::filesystem::create_directories(roots.sysfs / "class" / "video4linux");
    std::filesystem::create_directories(roots.dev);
  }
  // The name file ends in a line end, as in sysfs, which the check has to drop before it compares
  // labels. The node is an empty plain file, enough to exist but not to act as a camera.
  void device(const std::string& entry, const std::string& name) {
    std::filesystem::create_directories(roots.sysfs / "class" / "video4linux" / entry);
    std::ofstream(roots.sysfs / "class" / "video4linux" / entry / "name") << name << "\n";
    std::ofstream(roots.dev / entry);
  }
  // Without a value the parameters directory is still made, which gives a module that is loaded
  // but whose exclusive_caps cannot be read.
  void module(const std::optional<std::string>& exclusive_caps) {
    auto params = roots.sysfs / "module" / "v4l2loopback" / "parameters";
    std::filesystem::create_directories(params);
    if (exclusive_caps) std::ofstream(params / "exclusive_caps") << *exclusive_caps << "\n";
  }
};

// The cases follow the order of the demands: module loaded, a card with one of the labels, then
// exclusive_caps. The value may be a list with one entry per device: "N,Y" passes for the second
// label, while a lone "N" fails.
TEST(DeviceCheckLinux, TheVirtualCameraNeedsTheModuleOurLabelAndExclusiveCaps) {
  struct Case {
    const char* what;
    bool module;
    std::optional<std::string> caps;
    std::vector<std::pair<std::string, std::string>> devices;
    bool ok;
    std::string detail;  // a part of it
  } cases[] = {
      {"no module", false, std::nullopt, {}, false, "não está carregado"},
      {"the module without our card", true, "Y", {{"video0", "Dummy video device (0x0000)"}}, false, "sem um dispositivo \"Velmora\""},
      {"our card without exclusive_caps", true, "N", {{"video2", "Velmora"}}, false, "sem exclusive_caps=1"},
      {"our card with exclusive_caps", true, "Y", {{"video2", "Velmora"}}, true, "video2 (\"Velmora\")"},
      {"the second label", true, "N,Y", {{"video5", "Vorovi-RA"}}, true, "video5 (\"Vorovi-RA\")"},
      {"exclusive_caps that cannot be read is not held against it", true, std::nullopt, {{"video1", "Velmora"}}, true, "video1"},
  };
  for (const auto& c : cases) {
    // A new tree for each case, so that no module or device is left over from the one before.
    Tree tree;
    if (c.module) tree.module(c.caps);
    for (const auto& [entry, name] : c.devices) tree.device(entry, name);
    auto line = check_loopback(tree.roots, kLabels);
    EXPECT_EQ(line.ok, c.ok) << c.what;
    EXPECT_NE(line.detail.find(c.detail), std::string::npos) << c.what << ": " << line.detail;
    if (c.ok) {
      EXPECT_EQ(line.fix, "") << c.what;
      EXPECT_TRUE(line.modes.empty()) << c.what;
    } else {
      // The same module options are expected whichever demand failed, since loading the module
      // with them meets all three.
      EXPECT_NE(line.fix.find("card_label=\"Velmora\" exclusive_caps=1"), std::string::npos) << c.what << ": " << line.fix;
      EXPECT_EQ(line.modes, kVideoModes) << c.what;
    }
  }
}

TEST(DeviceCheckLinux, AVirtualCameraThatDoesNotOpenPointsToTheVideoGroup) {
  Tree tree;
  tree.module("Y");
  tree.device("video3", "Velmora");
  std::filesystem::path asked;
  // The opener is passed in, so a refusal needs no real permissions; it also notes the node it was
  // asked about. Had the check never called it, asked would stay empty and the next line would
  // fail.
  auto refused = check_loopback_access(tree.roots, kLabels, [&](const std::filesystem::path& node) { asked = node; return false; });
  EXPECT_EQ(asked, tree.roots.dev / "video3");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.fix.find("usermod -aG video"), std::string::npos) << refused.fix;
  EXPECT_EQ(refused.modes, kVideoModes);
  EXPECT_TRUE(check_loopback_access(tree.roots, kLabels, [](const std::filesystem::path&) { return true; }).ok);
  Tree empty;
  // The opener would agree to anything, yet the line fails: with no labelled device there is no
  // node to try.
  EXPECT_FALSE(check_loopback_access(empty.roots, kLabels, [](const std::filesystem::path&) { return true; }).ok);
}

TEST(DeviceCheckLinux, TheWindowNeedsABrowserAndADisplay) {
  EXPECT_TRUE(check_window({"/usr/bin/chromium"}).ok);
  auto none = check_window({});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.fix, "sudo apt-get install chromium");
  EXPECT_TRUE(none.modes.empty()) << "the panel still opens in the default browser";

  std::map<std::string, std::string> env;
  // Reads env by reference, so each later change to the map is seen by the next check without
  // making a new lookup.
  auto lookup = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_FALSE(check_display(lookup).ok);
  env["DISPLAY"] = "";
  EXPECT_FALSE(check_display(lookup).ok) << "an empty DISPLAY is no display";
  env["DISPLAY"] = ":0";
  EXPECT_EQ(check_display(lookup).detail, "DISPLAY=:0");
  env["WAYLAND_DISPLAY"] = "wayland-0";
  // DISPLAY is still set here, so this also fixes the precedence: Wayland is reported when both
  // are present.
  EXPECT_EQ(check_display(lookup).detail, "WAYLAND_DISPLAY=wayland-0");
}

TEST(DeviceCheckLinux, CamerasOrTheirStandIn) {
  using Inputs = Result<std::vector<VideoInput>>;
  auto two = check_cameras(Inputs::ok({{0, "Integrated Camera"}, {2, "USB Camera"}}), "");
  EXPECT_TRUE(two.ok);
  EXPECT_EQ(two.detail, "Integrated Camera, USB Camera");
  auto none = check_cameras(Inputs::ok({}), "");
  EXPECT_FALSE(none.ok);
  // Only one mode depends on a physical camera, unlike the virtual camera lines, which list two.
  EXPECT_EQ(none.modes, std::vector<std::string>{"gpu"});
  EXPECT_NE(none.fix.find("VELMORA_WEBCAM=test-pattern"), std::string::npos);
  // A camera list that could not be read counts as a failure, just as an empty one does.
  EXPECT_FALSE(check_cameras(Inputs::fail("sysfs ilegível"), "").ok);
  auto stand_in = check_cameras(Inputs::ok({}), "Padrão de teste");
  EXPECT_TRUE(stand_in.ok);
  EXPECT_NE(stand_in.detail.find("Padrão de teste"), std::string::npos);
}

TEST(DeviceCheckLinux, TheSoundServerAndTheCablesMicrophone) {
  std::map<std::string, std::optional<std::string>> answers;
  // Stands in for running commands. The key is every argument followed by a space, hence the
  // trailing space in "pactl info ". An unknown key yields nullopt, which is also what run_command
  // gives for a command that failed.
  Command run = [&answers](const std::vector<std::string>& argv) {
    std::string key;
    for (const auto& a : argv) key += a + " ";
    return answers[key];
  };
  EXPECT_FALSE(check_sound_server(run).ok);
  auto no_mic = check_cable_mic(run, "scripts/cable-setup");
  EXPECT_FALSE(no_mic.ok);
  EXPECT_EQ(no_mic.fix, "scripts/cable-setup");

  answers["pactl info "] = "Server String: /run/user/1000/pulse/native\nServer Name: PulseAudio (on PipeWire 0.3.65)\n";
  auto server = check_sound_server(run);
  EXPECT_TRUE(server.ok);
  // Only the value after "Server Name: " is shown, not the line with the socket's path before it.
  EXPECT_EQ(server.detail, "PulseAudio (on PipeWire 0.3.65)");
  answers["pactl list short sources "] = "0\talsa_input.pci\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tSUSPENDED\n"
                                         "1\tvelmora_cable.monitor\tmodule-null-sink.c\tfloat32le 2ch 48000Hz\tIDLE\n";
  EXPECT_FALSE(check_cable_mic(run, "scripts/cable-setup").ok) << "the sink's monitor is not the microphone";
  // Adds a third source to the two already listed, so the only difference from the failing check
  // above is the microphone's own line.
  answers["pactl list short sources "] = *answers["pactl list short sources "] +
                                         "2\tvelmora_cable_mic\tmodule-remap-source.c\tfloat32le 2ch 48000Hz\tIDLE\n";
  EXPECT_TRUE(check_cable_mic(run, "scripts/cable-setup").ok);
}

// The flag says whether a camera or video is in use; when it is false, even a failed load leaves
// the line ok.
TEST(DeviceCheckLinux, TheCaptureModuleCountsOnlyWhenACameraOrVideoIsUsed) {
  EXPECT_TRUE(check_capture_module(Result<Done>::ok({}), true).ok);
  auto missing = check_capture_module(Result<Done>::fail("velmora-capture.so não encontrado"), true);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.modes, std::vector<std::string>{"gpu"});
  EXPECT_TRUE(check_capture_module(Result<Done>::fail("velmora-capture.so não encontrado"), false).ok)
      << "the test pattern needs no capture module";
}

TEST(DeviceCheckLinux, CommandsRunWithATimeOut) {
  EXPECT_EQ(run_command({"sh", "-c", "echo sink; echo noise >&2"}), "sink\n");
  EXPECT_EQ(run_command({"sh", "-c", "echo partial; exit 3"}), std::nullopt) << "a failed command gives nothing";
  EXPECT_EQ(run_command({"velmora-no-such-command"}), std::nullopt);
  // exec replaces the shell with sleep, so the process that is ended is the one that hangs and no
  // child of it lives on.
  EXPECT_EQ(run_command({"sh", "-c", "exec sleep 600"}, 100ms), std::nullopt) << "a command that hangs is ended";
  // The brackets make an empty line visible. If the command inherited the terminal's input, read
  // would wait there until the time-out.
  EXPECT_EQ(run_command({"sh", "-c", "read line; echo \"[$line]\""}), "[]\n") << "no input: a read ends at once";
}

}  // namespace
}  // namespace velmora::platform::linux_check
