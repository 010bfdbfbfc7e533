#pragma once
// Blocking PortAudio streams of the voice's form, mono 32-bit float, opened
// on a device index or on the system's default device; each stream is closed
// when its object goes. Needs a live PortAudioSession.

#include <memory>
#include <optional>
#include <span>

#include "common/result.h"

namespace velmora {

// The latencies the streams ask PortAudio for.
inline constexpr double kInputLatencyS = 0.03;
inline constexpr double kOutputLatencyS = 0.03;

class AudioInput {
 public:
  // Opens and starts recording; every read takes `block_frames` samples.
  static Result<std::unique_ptr<AudioInput>> open(std::optional<int> device, int sample_rate, int block_frames);
  ~AudioInput();
  AudioInput(const AudioInput&) = delete;
  AudioInput& operator=(const AudioInput&) = delete;

  // Waits until `block` is full. An overflow (samples the device dropped
  // before this read) is no failure.
  Result<Done> read(std::span<float> block);

 private:
  explicit AudioInput(void* stream) : stream_(stream) {}
  void* stream_;
};

class AudioOutput {
 public:
  // Opens and starts playing.
  static Result<std::unique_ptr<AudioOutput>> open(std::optional<int> device, int sample_rate);
  // Closes; what the stream still holds is dropped.
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Waits until the stream has taken every sample. An underflow (the device
  // ran dry before this write) is no failure.
  Result<Done> write(std::span<const float> samples);
  // How long a sample written now takes to reach the device: what the
  // stream holds ahead of it, and the latency PortAudio reports beyond its
  // buffer.
  double delay_s() const;

 private:
  AudioOutput(void* stream, int sample_rate, long buffer_frames, double beyond_buffer_s)
      : stream_(stream), sample_rate_(sample_rate), buffer_frames_(buffer_frames), beyond_buffer_s_(beyond_buffer_s) {}
  void* stream_;
  int sample_rate_;
  long buffer_frames_;
  double beyond_buffer_s_;
};

}  // namespace velmora
