/*
 * Checks the conversion between float samples and 16-bit little-endian bytes, and the gate that
 * silences a quiet block in place. Encoding scales by 32767 and decoding divides by 32768, so a
 * round trip is not exact: 1.0 becomes 32767 and returns as about 0.99997.
 */
#include "engine/pcm.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora {
namespace {

// The low byte comes first. The two bytes are joined as unsigned and then reinterpreted, so 01 80
// becomes 0x8001 and reads as -32767.
std::int16_t sample_at(const std::vector<std::uint8_t>& bytes, std::size_t i) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
}

TEST(Pcm, EncodingClipsAndTruncates) {
  // 0.5 times 32767 is 16383.5, cut towards zero to 16383. The negative twin gives -16383, where
  // rounding down would give -16384.
  const std::pair<float, std::int16_t> cases[] = {
      {0.5f, 16383}, {-0.5f, -16383}, {1.5f, 32767}, {-1.0f, -32767}, {-7.0f, -32767},
      {1.0f, 32767}, {0.0f, 0},       {0.99999f, 32766}, {-0.00002f, 0},
      // What a faulty driver may hand over: NaN is silence, infinities clip.
      {std::nanf(""), 0}, {INFINITY, 32767}, {-INFINITY, -32767}};
  std::vector<float> in;
  for (auto [x, _] : cases) in.push_back(x);
  auto bytes = encode_pcm16(in);
  ASSERT_EQ(bytes.size(), in.size() * 2);
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(sample_at(bytes, i), cases[i].second) << in[i];
  EXPECT_EQ(bytes[0], 0xff) << "little-endian: 16383 is ff 3f";
  EXPECT_EQ(bytes[1], 0x3f);
  EXPECT_EQ(encode_pcm16(std::vector<float>(8000, 0.25f)).size(), 16000u) << "a block is 16,000 bytes";
}

TEST(Pcm, DecodingDividesBy32768AndDropsAnOddByte) {
  // As pairs these are 32767, -32768, 0 and 16384; the ninth byte, 0x12, has no partner and yields
  // no sample.
  const std::vector<std::uint8_t> bytes = {0xff, 0x7f, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40, 0x12};
  auto samples = decode_pcm16(bytes);
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0], 0.999969482421875f);
  EXPECT_EQ(samples[1], -1.0f);
  EXPECT_EQ(samples[2], 0.0f);
  EXPECT_EQ(samples[3], 0.5f);
  EXPECT_TRUE(decode_pcm16(std::vector<std::uint8_t>{0x01}).empty());
  EXPECT_TRUE(decode_pcm16({}).empty());
}

TEST(Pcm, TheGateIsAStrictLessThan) {
  // A constant block's root mean square is its value.
  for (auto [level, passes] : {std::pair{0.0121f, true}, std::pair{0.0119f, false}, std::pair{0.5f, true},
                               std::pair{0.0f, false}}) {
    // The levels tried place the threshold between 0.0119 and 0.0121. Looking at both ends shows
    // that the whole block is kept or zeroed, not just its start.
    std::vector<float> block(8000, level);
    noise_gate(block);
    EXPECT_EQ(block.front(), passes ? level : 0.0f) << level;
    EXPECT_EQ(block.back(), passes ? level : 0.0f) << level;
  }
  // A tone whose peaks are loud can still be quiet on the whole.
  std::vector<float> sparse(8000, 0.0f);
  sparse[10] = 1.0f;  // rms = 1/sqrt(8000) ≈ 0.0112
  noise_gate(sparse);
  EXPECT_EQ(sparse[10], 0.0f);
}

}  // namespace
}  // namespace velmora
