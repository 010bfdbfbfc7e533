// The voice service's PCM: any message decodes to whole samples in [-1, 1),
// and any float block, however odd its samples, encodes and gates cleanly.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/pcm.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto samples = velmora::decode_pcm16(bytes);
  check(samples.size() == size / 2);
  for (float s : samples) check(s >= -1.0f && s < 1.0f);
  // Decoded samples encode back to the same bytes, but for the rounding of
  // the scale: within one step.
  auto again = velmora::encode_pcm16(samples);
  check(again.size() == size / 2 * 2);
  for (std::size_t i = 0; i + 1 < again.size(); i += 2) {
    int a = static_cast<std::int16_t>(again[i] | (again[i + 1] << 8));
    int b = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
    check(std::abs(a - b) <= 1);
  }

  // The same bytes read as a block of microphone samples, NaN and infinity included.
  std::vector<float> block(size / sizeof(float));
  if (!block.empty()) std::memcpy(block.data(), data, block.size() * sizeof(float));
  velmora::noise_gate(block);
  auto wire = velmora::encode_pcm16(block);
  check(wire.size() == block.size() * 2);
  return 0;
}
