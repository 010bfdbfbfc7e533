#pragma once
// A temporary home whose ALSA devices sit behind named pipes: a microphone
// and the default input that record from pipes, the cable and the default
// output that play into pipes. It becomes the process's HOME before
// PortAudio starts.

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "engine/audio_pipes.h"
#include "support/temp_dir.h"

namespace velmora::test {

inline constexpr std::size_t kBlock = 8000;
inline constexpr const char* kMic = "Microfone USB";
inline constexpr const char* kCable = "CABLE Input (test)";
inline constexpr const char* kLineIn = "Entrada de linha (só captura)";

// The devices: the microphone and the default input record from pipes, the
// cable and the default output play into pipes. The default device is two
// devices in one, so that what is recorded from it is not also played.
class VoiceHome {
 public:
  VoiceHome()
      : mic_(dir_ / "mic.pipe"),
        default_mic_(dir_ / "default-mic.pipe"),
        cable_(dir_ / "cable.pipe"),
        speaker_(dir_ / "speaker.pipe") {
    auto recorder = [&](const char* pipe) {
      return "{ type file slave.pcm \"null\" file \"/dev/null\" infile \"" + (dir_ / pipe).string() + "\" format raw }";
    };
    auto player = [&](const char* pipe) {
      return "{ type file slave.pcm \"null\" file \"" + (dir_ / pipe).string() + "\" format raw }";
    };
    std::ofstream(dir_ / ".asoundrc")
        << "pcm.!default { type asym capture.pcm " << recorder("default-mic.pipe")
        << " playback.pcm " << player("speaker.pipe") << " }\n"
        << "pcm.\"" << kMic << "\" " << recorder("mic.pipe") << "\n"
        << "pcm.\"" << kCable << "\" " << player("cable.pipe") << "\n"
        << "pcm.\"" << kLineIn << "\" { type asym capture.pcm \"null\" }\n";
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) old_xdg_ = xdg;
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");  // ALSA reads $XDG_CONFIG_HOME/alsa/asoundrc as well
  }
  ~VoiceHome() {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
    if (old_xdg_) ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
  }

  MicPipe& mic() { return mic_; }
  MicPipe& default_mic() { return default_mic_; }
  SpeakerPipe& cable() { return cable_; }
  SpeakerPipe& speaker() { return speaker_; }
  // Forgets what earlier tests left in the pipes.
  void reset() {
    mic_.drain();
    default_mic_.drain();
    cable_.clear();
    speaker_.clear();
  }

 private:
  TempDir dir_;
  MicPipe mic_, default_mic_;
  SpeakerPipe cable_, speaker_;
  std::optional<std::string> old_home_, old_xdg_;
};

}  // namespace velmora::test
