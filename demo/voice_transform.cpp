/*
 * Turns PCM bytes into float samples, passes them through one SoundTouch instance and turns what
 * comes out back into bytes; the instance keeps unfinished samples between calls, so each stream
 * needs its own object and its blocks in order.
 */
#include "demo/voice_transform.h"

#include <algorithm>
#include <cmath>

#include <soundtouch/SoundTouch.h>

namespace velmora::demo {

VoiceTransform::VoiceTransform(double semitones, int sample_rate) : st_(std::make_unique<soundtouch::SoundTouch>()) {
  st_->setSampleRate(static_cast<unsigned>(sample_rate));
  st_->setChannels(1);
  st_->setPitchSemiTones(semitones);
  // Speech settings with short windows: less delay in a live call.
  st_->setSetting(SETTING_USE_QUICKSEEK, 1);
  st_->setSetting(SETTING_SEQUENCE_MS, 40);
  st_->setSetting(SETTING_SEEKWINDOW_MS, 15);
  st_->setSetting(SETTING_OVERLAP_MS, 8);
}

// Defined here, where SoundTouch is a complete type, as the unique_ptr needs to delete it.
VoiceTransform::~VoiceTransform() = default;

Bytes VoiceTransform::transform(const Bytes& pcm) {
  std::size_t n = pcm.size() / 2;
  std::vector<float> in(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
    in[i] = static_cast<float>(s) / 32768.0f;
  }
  if (n) st_->putSamples(in.data(), static_cast<unsigned>(n));
  std::vector<float> out(st_->numSamples());
  unsigned got = out.empty() ? 0 : st_->receiveSamples(out.data(), static_cast<unsigned>(out.size()));
  Bytes bytes(2 * static_cast<std::size_t>(got));
  for (unsigned i = 0; i < got; ++i) {
    // Scaling by 32767 keeps 1.0 within 16 bits, where 32768 would overflow: 16384 comes in as 0.5
    // and leaves as 16384 after rounding.
    auto s = static_cast<std::int16_t>(std::lround(std::clamp(out[i], -1.0f, 1.0f) * 32767.0f));
    auto u = static_cast<std::uint16_t>(s);
    bytes[2 * i] = static_cast<std::uint8_t>(u & 0xff);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return bytes;
}

}  // namespace velmora::demo
