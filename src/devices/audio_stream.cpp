#include "devices/audio_stream.h"

#include <algorithm>
#include <mutex>
#include <string>

#include <portaudio.h>

namespace velmora {
namespace {

// PortAudio keeps every open stream on one list of its own, unguarded:
// streams are opened and closed one at a time. Reads and writes, which touch
// only their own stream, run freely.
std::mutex& open_close_lock() {
  static std::mutex lock;
  return lock;
}

// The cause in the user's words first, PortAudio's own text after it.
std::string describe(PaError err) {
  const char* cause = "falha de áudio";
  switch (err) {
    case paInvalidDevice:
    case paDeviceUnavailable: cause = "dispositivo de áudio indisponível"; break;
    case paInvalidChannelCount:
    case paInvalidSampleRate:
    case paSampleFormatNotSupported: cause = "formato de áudio não aceito pelo dispositivo"; break;
    case paUnanticipatedHostError: cause = "erro do sistema de som"; break;
    case paTimedOut: cause = "tempo esgotado"; break;
    default: break;
  }
  return std::string(cause) + " (PortAudio: " + Pa_GetErrorText(err) + ")";
}

Result<PaStream*> open_stream(std::optional<int> device, bool input, int sample_rate, unsigned long block_frames) {
  using R = Result<PaStream*>;
  PaDeviceIndex index = device ? *device : input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
  if (index == paNoDevice)
    return R::fail(input ? "nenhum microfone (PortAudio: não há entrada de áudio padrão)"
                         : "nenhuma saída de áudio (PortAudio: não há saída de áudio padrão)");
  const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
  if (!info) return R::fail("dispositivo de áudio ausente (PortAudio: o dispositivo " + std::to_string(index) + " não existe)");
  PaStreamParameters params{};
  params.device = index;
  params.channelCount = 1;
  params.sampleFormat = paFloat32;
  // Asked for, not left to the host's "high" default, which holds the voice
  // back by as much again: the players keep their own margin against a late
  // block, and the capture reads whole blocks.
  params.suggestedLatency = input ? kInputLatencyS : kOutputLatencyS;
  PaStream* stream = nullptr;
  PaError err;
  {
    std::lock_guard g(open_close_lock());
    err = Pa_OpenStream(&stream, input ? &params : nullptr, input ? nullptr : &params, sample_rate, block_frames,
                        paNoFlag, nullptr, nullptr);
  }
  if (err != paNoError) return R::fail(describe(err));
  err = Pa_StartStream(stream);
  if (err != paNoError) {
    std::lock_guard g(open_close_lock());
    Pa_CloseStream(stream);
    return R::fail(describe(err));
  }
  return R::ok(stream);
}

// Closing an active stream drops what it still holds: a stop is a stop.
void close_stream(PaStream* stream) {
  std::lock_guard g(open_close_lock());
  Pa_CloseStream(stream);
}

}  // namespace

Result<std::unique_ptr<AudioInput>> AudioInput::open(std::optional<int> device, int sample_rate, int block_frames) {
  using R = Result<std::unique_ptr<AudioInput>>;
  auto stream = open_stream(device, true, sample_rate, static_cast<unsigned long>(block_frames));
  if (!stream) return R::fail(stream.error());
  return R::ok(std::unique_ptr<AudioInput>(new AudioInput(*stream)));
}

AudioInput::~AudioInput() { close_stream(stream_); }

Result<Done> AudioInput::read(std::span<float> block) {
  PaError err = Pa_ReadStream(stream_, block.data(), static_cast<unsigned long>(block.size()));
  if (err != paNoError && err != paInputOverflowed) return Result<Done>::fail(describe(err));
  return Result<Done>::ok({});
}

Result<std::unique_ptr<AudioOutput>> AudioOutput::open(std::optional<int> device, int sample_rate) {
  using R = Result<std::unique_ptr<AudioOutput>>;
  auto stream = open_stream(device, false, sample_rate, paFramesPerBufferUnspecified);
  if (!stream) return R::fail(stream.error());
  // Nothing written yet: all that can be written is the stream's buffer.
  const long free_frames = Pa_GetStreamWriteAvailable(*stream);
  const PaStreamInfo* info = Pa_GetStreamInfo(*stream);
  const double buffer_s = free_frames > 0 ? static_cast<double>(free_frames) / sample_rate : 0.0;
  const double beyond_s = info ? std::max(0.0, info->outputLatency - buffer_s) : 0.0;
  return R::ok(std::unique_ptr<AudioOutput>(new AudioOutput(*stream, sample_rate, std::max(0L, free_frames), beyond_s)));
}

double AudioOutput::delay_s() const {
  const long free_frames = Pa_GetStreamWriteAvailable(stream_);
  const long queued = free_frames >= 0 ? std::max(0L, buffer_frames_ - free_frames) : buffer_frames_;
  return static_cast<double>(queued) / sample_rate_ + beyond_buffer_s_;
}

AudioOutput::~AudioOutput() { close_stream(stream_); }

Result<Done> AudioOutput::write(std::span<const float> samples) {
  PaError err = Pa_WriteStream(stream_, samples.data(), static_cast<unsigned long>(samples.size()));
  if (err != paNoError && err != paOutputUnderflowed) return Result<Done>::fail(describe(err));
  return Result<Done>::ok({});
}

}  // namespace velmora
