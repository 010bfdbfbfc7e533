#pragma once
// The voice service's wire form: mono 16-bit signed little-endian PCM; and
// the noise gate that silences quiet blocks before they go anywhere.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora {

inline constexpr double kNoiseGateRms = 0.012;

// The silence a player starts with, ahead of its first chunk. Blocks come
// every half second and each plays for exactly that long, so without a margin
// a block handed over a moment later than the one before finds the cable run
// dry; a paced cable also plays a little behind what it has been given.
inline constexpr int kPlayoutMarginMs = 20;
inline constexpr std::size_t playout_margin_samples(int sample_rate) {
  return static_cast<std::size_t>(sample_rate) * kPlayoutMarginMs / 1000;
}

// Silences the block when its root mean square is below the gate.
void noise_gate(std::span<float> block);

// Each sample clipped to [-1, 1], scaled by 32767 and cut toward zero, so
// -32768 never appears; NaN gives 0.
std::vector<std::uint8_t> encode_pcm16(std::span<const float> samples);

// Whole 16-bit samples divided by 32768; an odd last byte is dropped.
std::vector<float> decode_pcm16(std::span<const std::uint8_t> bytes);

}  // namespace velmora
