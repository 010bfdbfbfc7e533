#pragma once
// Blocking PortAudio streams of the voice's form, mono 32-bit float, opened
// on a device index or on the system's default device; each stream is closed
// when its object goes. Needs a live PortAudioSession.

#include <memory>
#include <optional>
#include <span>

#include "common/result.h"

namespace velmora {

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

 private:
  explicit AudioOutput(void* stream) : stream_(stream) {}
  void* stream_;
};

}  // namespace velmora
