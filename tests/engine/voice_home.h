#pragma once
// A temporary home whose ALSA devices sit behind named pipes: a microphone
// and the default input that record from pipes, the cable and the default
// output that play into pipes. It becomes the process's HOME before
// PortAudio starts.

#include <cstddef>
#include <string>

#include "engine/audio_pipes.h"
#include "support/audio_home.h"

namespace velmora::test {

inline constexpr std::size_t kBlock = 8000;
inline constexpr const char* kMic = "Microfone USB";
inline constexpr const char* kCable = "CABLE Input (test)";
inline constexpr const char* kLineIn = "Entrada de linha (só captura)";

// The devices: the microphone and the default input record from pipes, the
// cable and the default output play into pipes. The default device is two
// devices in one, so that what is recorded from it is not also played.
class VoiceHome : public AudioHome {
 public:
  VoiceHome()
      : AudioHome("voice-home"),
        mic_(dir() / "mic.pipe"),
        default_mic_(dir() / "default-mic.pipe"),
        cable_(dir() / "cable.pipe"),
        speaker_(dir() / "speaker.pipe") {
    write_asoundrc("pcm.!default { type asym capture.pcm " + alsa_recorder(dir() / "default-mic.pipe") +
                   " playback.pcm " + alsa_player(dir() / "speaker.pipe") + " }\n"
                   "pcm.\"" + std::string(kMic) + "\" " + alsa_recorder(dir() / "mic.pipe") + "\n"
                   "pcm.\"" + std::string(kCable) + "\" " + alsa_player(dir() / "cable.pipe") + "\n"
                   "pcm.\"" + std::string(kLineIn) + "\" { type asym capture.pcm \"null\" }\n");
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
  MicPipe mic_, default_mic_;
  SpeakerPipe cable_, speaker_;
};

}  // namespace velmora::test
