#pragma once
// The device check's Linux lines, each from facts a test can prepare: a tree
// laid out like /sys and /dev, the environment, a command runner and a list.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/camera_list.h"
#include "platform/device_check.h"
#include "platform/linux/v4l2loopback_linux.h"

namespace velmora::platform::linux_check {

using Lookup = std::function<std::optional<std::string>(const char* name)>;
// Whether this user may open a device node for reading and writing.
using CanOpen = std::function<bool(const std::filesystem::path& node)>;
// A command's standard output when it ran and succeeded; nothing otherwise.
using Command = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;

// Runs argv (looked up on PATH) with no input, its stderr dropped, for at most `timeout`.
std::optional<std::string> run_command(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(3));

// The command that makes the virtual camera with our card label.
std::string loopback_fix(const std::string& label);

DeviceCheck check_window(const std::vector<std::filesystem::path>& browsers);
DeviceCheck check_display(const Lookup& env);
// The v4l2loopback module, a device with one of `labels` (the first is ours), and exclusive_caps.
DeviceCheck check_loopback(const v4l2::Roots& roots, const std::vector<std::string>& labels);
// Whether that device's node opens for this user (the video group).
DeviceCheck check_loopback_access(const v4l2::Roots& roots, const std::vector<std::string>& labels, const CanOpen& can_open);
// The cameras offered (own virtual cameras already left out), or the stand-in named.
DeviceCheck check_cameras(const Result<std::vector<VideoInput>>& cameras, const std::string& stand_in);
DeviceCheck check_sound_server(const Command& run);
// The cable's microphone side: the sound server's source fed from the cable.
DeviceCheck check_cable_mic(const Command& run, const std::string& cable_fix);
DeviceCheck check_capture_module(const Result<Done>& loaded, bool needed);

}  // namespace velmora::platform::linux_check
