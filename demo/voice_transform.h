#pragma once
// The demo voice service's work on one stream: 16-bit mono PCM at 16 kHz
// shifted in pitch by SoundTouch, each block answered with what is ready.

#include <cstdint>
#include <memory>
#include <vector>

namespace soundtouch {
class SoundTouch;
}

namespace velmora::demo {

using Bytes = std::vector<std::uint8_t>;

class VoiceTransform {
 public:
  explicit VoiceTransform(double semitones, int sample_rate = 16000);
  ~VoiceTransform();
  VoiceTransform(const VoiceTransform&) = delete;
  VoiceTransform& operator=(const VoiceTransform&) = delete;

  // Little-endian 16-bit samples in; the shifted samples ready so far out
  // (fewer at first, while the shifter fills). An odd last byte is dropped.
  Bytes transform(const Bytes& pcm);

 private:
  std::unique_ptr<soundtouch::SoundTouch> st_;
};

}  // namespace velmora::demo
