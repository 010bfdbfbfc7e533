/*
 * Silences quiet voice blocks in place and converts samples between floats and 16-bit bytes,
 * keeping no state from one block to the next.
 */
#include "engine/pcm.h"

#include <algorithm>
#include <cmath>

namespace velmora {

void noise_gate(std::span<float> block) {
  if (block.empty()) return;
  double sum = 0.0;
  for (float s : block) sum += static_cast<double>(s) * s;
  // The whole block is judged at once: a lone 0.3 among 1000 samples has a root mean square of
  // about 0.0095 and is silenced too.
  if (std::sqrt(sum / static_cast<double>(block.size())) < kNoiseGateRms) std::fill(block.begin(), block.end(), 0.0f);
}

std::vector<std::uint8_t> encode_pcm16(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // A driver can hand over NaN; it is no sound, and converting it is undefined.
    double sample = std::isnan(samples[i]) ? 0.0 : static_cast<double>(samples[i]);
    double clipped = std::clamp(sample, -1.0, 1.0);
    auto v = static_cast<std::int16_t>(clipped * 32767.0);  // conversion truncates toward zero
    auto u = static_cast<std::uint16_t>(v);
    // Low byte first: 0.5 scales to 16383.5, is cut to 16383 (0x3fff) and goes out as ff 3f.
    out[2 * i] = static_cast<std::uint8_t>(u & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return out;
}

std::vector<float> decode_pcm16(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto u = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    // The signed cast restores negatives: 0xffff is -1, not 65535.
    out[i] = static_cast<float>(static_cast<std::int16_t>(u) / 32768.0);
  }
  return out;
}

}  // namespace velmora
