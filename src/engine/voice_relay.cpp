// The voice relay: the microphone, behind the noise gate, to the voice service
// or straight to the output path; the service's answers to the output path;
// and the two players, the voice buffer to the cable and the monitor buffer
// to the speakers.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices/audio_devices.h"
#include "devices/audio_stream.h"
#include "engine/engine.h"
#include "engine/media_stream.h"
#include "engine/pcm.h"
#include "engine/relay_figures.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr int kBlockSamples = 8000;  // half a second at 16,000 samples per second
constexpr const char* kVoiceStopped = "voz interrompida: ";

// Plays what becomes due in `from` on `device` (the default output when
// unset) until `stopping` says so, looking at `stopping` at least every `idle`.
template <class Stopping>
Result<Done> play_due(DelayBuffer<AudioChunk>& from, std::optional<int> device, int sample_rate,
                      std::chrono::milliseconds idle, Stopping stopping) {
  auto out = AudioOutput::open(device, sample_rate);
  if (!out) return Result<Done>::fail(out.error());
  bool started = false;
  while (!stopping()) {
    auto chunk = from.pega_esperando(idle);
    if (!chunk || !*chunk) continue;
    if (!started) {
      const std::vector<float> margin(playout_margin_samples(sample_rate));
      if (auto written = (*out)->write(margin); !written) return written;
      started = true;
    }
    // A long answer goes out a block at a time, so that a stop is seen
    // within a block's half second as it is in the capture.
    std::span<const float> rest(**chunk);
    while (!rest.empty() && !stopping()) {
      auto piece = rest.first(std::min<std::size_t>(rest.size(), kBlockSamples));
      if (auto written = (*out)->write(piece); !written) return written;
      rest = rest.subspan(piece.size());
    }
  }
  return Result<Done>::ok({});
}

}  // namespace

void Engine::_a_cap(const Event& stop) {
  try {
    auto mic = mic_index(mic_name.get());
    if (!mic) return worker_failed(stop, kVoiceStopped, mic.error());
    env_a.clear();
    const bool through_service = voz_ativa.load();
    std::shared_ptr<MediaStream> ws;
    if (through_service && !(ws = ws_v.get())) return worker_failed(stop, kVoiceStopped, "sem conexão");
    // No microphone of that name records from the default input.
    auto input = AudioInput::open(*mic, C.SR, kBlockSamples);
    if (!input) return worker_failed(stop, kVoiceStopped, input.error());
    std::vector<float> block(kBlockSamples);
    while (!stopping(stop)) {
      if (auto got = (*input)->read(block); !got) return worker_failed(stop, kVoiceStopped, got.error());
      noise_gate(block);
      if (through_service) {
        // Silenced blocks are sent too: every block gets its answer.
        env_a.push(now_s());
        if (auto sent = ws->send(encode_pcm16(block)); !sent) return worker_failed(stop, kVoiceStopped, sent.error());
      } else {
        _saida_audio(std::make_shared<const std::vector<float>>(block));
      }
    }
  } catch (const std::exception& e) {
    worker_failed(stop, kVoiceStopped, e.what());
  }
}

void Engine::_a_recv(const Event& stop) {
  try {
    auto ws = ws_v.get();
    if (!ws) return worker_failed(stop, kVoiceStopped, "sem conexão");
    while (!stopping(stop)) {
      auto message = ws->receive();
      if (!message) return worker_failed(stop, kVoiceStopped, message.error());
      // An empty answer answers its block with no sound.
      if (message->empty()) {
        env_a.take_oldest();
        continue;
      }
      if (auto sent_at = env_a.take_oldest()) lat_a = smoothed_latency_ms(lat_a.load(), now_s() - *sent_at);
      auto samples = decode_pcm16(*message);
      if (samples.empty()) continue;  // a lone byte holds no sample
      _saida_audio(std::make_shared<const std::vector<float>>(std::move(samples)));
    }
  } catch (const std::exception& e) {
    worker_failed(stop, kVoiceStopped, e.what());
  }
}

void Engine::_saida_audio(AudioChunk pcm) {
  buf_a.por(pcm);
  if (monitor.load()) {
    // The monitor follows the voice delay, so that what the speakers play
    // is what the call hears.
    mon_buf.set_atraso(buf_a.atraso());
    mon_buf.por(std::move(pcm));
  }
}

void Engine::_a_play(const Event& stop) {
  try {
    auto played = play_due(buf_a, audio_dev.get(), C.SR, 3ms, [&] { return stopping(stop); });
    if (!played) worker_failed(stop, kVoiceStopped, played.error());
  } catch (const std::exception& e) {
    worker_failed(stop, kVoiceStopped, e.what());
  }
}

void Engine::_mon_play(const Event& stop) {
  try {
    auto played = play_due(mon_buf, std::nullopt, C.SR, 4ms, [&] { return stopping(stop); });
    if (!played) worker_failed(stop, kVoiceStopped, "monitor: " + played.error());
  } catch (const std::exception& e) {
    worker_failed(stop, kVoiceStopped, std::string("monitor: ") + e.what());
  }
}

}  // namespace velmora
