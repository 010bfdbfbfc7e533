#pragma once
// The voice service's wire form: mono 16-bit signed little-endian PCM; and
// the noise gate that silences quiet blocks before they go anywhere.

#include <cstdint>
#include <span>
#include <vector>

namespace velmora {

inline constexpr double kNoiseGateRms = 0.012;

// Silences the block when its root mean square is below the gate.
void noise_gate(std::span<float> block);

// Each sample clipped to [-1, 1], scaled by 32767 and cut toward zero, so
// -32768 never appears; NaN gives 0.
std::vector<std::uint8_t> encode_pcm16(std::span<const float> samples);

// Whole 16-bit samples divided by 32768; an odd last byte is dropped.
std::vector<float> decode_pcm16(std::span<const std::uint8_t> bytes);

}  // namespace velmora
