#pragma once
// The audio devices of the devices' tests, as ALSA file devices of a
// temporary home: a capture-only cable, the cable, a microphone under two
// spellings of its name, and a playback-only speaker.

#include <cstddef>
#include <string>

#include "support/audio_home.h"

namespace velmora::test {

// Device names, in the order the .asoundrc defines them (PortAudio keeps that
// order and puts "default" last).
inline constexpr const char* kInputOnlyCable = "Entrada cable input (só captura)";
inline constexpr const char* kCable = "CABLE Input (test)";
inline constexpr const char* kMic = "Microfone USB";
inline constexpr const char* kMicOtherCase = "microfone usb";
inline constexpr const char* kSpeaker = "Alto-falante (só saída)";

// A tenth of a second of 32-bit samples at 16 kHz for the microphones to record.
inline constexpr std::size_t kMicRecordingBytes = 4 * 1600;

class AlsaHome : public AudioHome {
 public:
  AlsaHome() : AudioHome("alsa-home") {
    // asym with one side only makes a device of one direction.
    auto recorder = alsa_recorder(dir().write("mic.raw", std::string(kMicRecordingBytes, '\0')));
    write_asoundrc("pcm.!default { type null }\n"
                   "pcm.\"" + std::string(kInputOnlyCable) + "\" { type asym capture.pcm " + recorder + " }\n"
                   "pcm.\"" + std::string(kCable) + "\" " + alsa_player(dir() / "cable.raw") + "\n"
                   "pcm.\"" + std::string(kMic) + "\" " + recorder + "\n"
                   "pcm.\"" + std::string(kMicOtherCase) + "\" " + recorder + "\n"
                   "pcm.\"" + std::string(kSpeaker) + "\" { type asym playback.pcm \"null\" }\n");
  }
};

}  // namespace velmora::test
