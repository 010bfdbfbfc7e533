#pragma once
// A temporary home whose .asoundrc defines the test's audio devices, made the
// process's HOME before PortAudio starts: ALSA reads its configuration when
// PortAudio initialises, and PortAudio's ALSA host lists every PCM defined
// there by its name. No sound card is needed.

#include <cstdlib>
#include <optional>
#include <string>

#include "devices/scratch_dir.h"

namespace velmora::test {

// Device names, in the order the .asoundrc defines them (PortAudio keeps that
// order and puts "default" last).
inline constexpr const char* kInputOnlyCable = "Entrada cable input (só captura)";
inline constexpr const char* kCable = "CABLE Input (test)";
inline constexpr const char* kMic = "Microfone USB";
inline constexpr const char* kMicOtherCase = "microfone usb";
inline constexpr const char* kSpeaker = "Alto-falante (só saída)";

class AlsaHome {
 public:
  AlsaHome() : dir_("alsa-home") {
    auto mic = dir_.write("mic.raw", std::string(4 * 1600, '\0')).string();
    auto cable = (dir_.path() / "cable.raw").string();
    // A file PCM records from its infile and plays into its file; asym with
    // one side only makes a device of one direction.
    auto recorder = "{ type file slave.pcm \"null\" file \"/dev/null\" infile \"" + mic + "\" format raw }";
    dir_.write(".asoundrc",
               "pcm.!default { type null }\n"
               "pcm.\"" + std::string(kInputOnlyCable) + "\" { type asym capture.pcm " + recorder + " }\n"
               "pcm.\"" + std::string(kCable) + "\" { type file slave.pcm \"null\" file \"" + cable +
                   "\" format raw }\n"
               "pcm.\"" + std::string(kMic) + "\" " + recorder + "\n"
               "pcm.\"" + std::string(kMicOtherCase) + "\" " + recorder + "\n"
               "pcm.\"" + std::string(kSpeaker) + "\" { type asym playback.pcm \"null\" }\n");
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) old_xdg_ = xdg;
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");  // ALSA reads $XDG_CONFIG_HOME/alsa/asoundrc as well
  }
  ~AlsaHome() {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
    if (old_xdg_) ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
  }
  AlsaHome(const AlsaHome&) = delete;
  AlsaHome& operator=(const AlsaHome&) = delete;

 private:
  ScratchDir dir_;
  std::optional<std::string> old_home_, old_xdg_;
};

}  // namespace velmora::test
