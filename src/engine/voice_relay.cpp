#include "engine/voice_relay.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include "common/clock.h"
#include "devices/audio_devices.h"
#include "devices/audio_stream.h"
#include "engine/pcm.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVoiceStopped = "voz interrompida: ";
// How long each player waits on its buffer before it looks at the stop again.
constexpr auto kCablePoll = 3ms;
constexpr auto kMonitorPoll = 4ms;

// Plays what becomes due in `from` on `device` (the default output when
// unset) until the stop, looking at it at least every `idle`.
Result<Done> play_due(DelayBuffer<AudioChunk>& from, std::optional<int> device, int sample_rate,
                      std::chrono::milliseconds idle, const WorkerContext& ctx) {
  auto out = AudioOutput::open(device, sample_rate);
  if (!out) return Result<Done>::fail(out.error());
  bool started = false;
  while (!ctx.stopping()) {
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
    while (!rest.empty() && !ctx.stopping()) {
      auto piece = rest.first(std::min<std::size_t>(rest.size(), kBlockSamples));
      if (auto written = (*out)->write(piece); !written) return written;
      rest = rest.subspan(piece.size());
    }
  }
  return Result<Done>::ok({});
}

}  // namespace

VoiceRelay::VoiceRelay(Wiring wiring, WorkerContext ctx)
    : w_(std::move(wiring)),
      ctx_(std::move(ctx)),
      link_(w_.stream, w_.reopen,
            {"voz", kVoiceStopped, LiveNotes::Place::voz, w_.policy, [this] { env_a_.clear(); }}, ctx_) {}

void VoiceRelay::_a_cap() { run_worker(ctx_, kVoiceStopped, [this] { return capture(); }); }
void VoiceRelay::_a_recv() { run_worker(ctx_, kVoiceStopped, [this] { return receive(); }); }

void VoiceRelay::_a_play() {
  run_worker(ctx_, kVoiceStopped,
             [this] { return play_due(w_.output.cable_buffer(), w_.cable, w_.sample_rate, kCablePoll, ctx_); });
}

void VoiceRelay::_mon_play() {
  run_worker(ctx_, std::string(kVoiceStopped) + "monitor: ", [this] {
    return play_due(w_.output.monitor_buffer(), std::nullopt, w_.sample_rate, kMonitorPoll, ctx_);
  });
}

Result<Done> VoiceRelay::capture() {
  auto mic = mic_index(w_.mic_name);
  if (!mic) return Result<Done>::fail(mic.error());
  env_a_.clear();
  const bool through_service = w_.stream != nullptr;
  auto input = AudioInput::open(*mic, w_.sample_rate, kBlockSamples);
  if (!input) return Result<Done>::fail(input.error());
  std::vector<float> block(kBlockSamples);
  // A link given up has said why; until then a broken stream is waited out.
  while (!ctx_.stopping() && !link_.current().given_up) {
    if (auto got = (*input)->read(block); !got) return got;
    noise_gate(block);
    if (!through_service) {
      w_.output._saida_audio(std::make_shared<const std::vector<float>>(block));
      continue;
    }
    // While the stream is reopened the microphone goes on being read, and
    // its blocks go nowhere.
    auto link = link_.ready_to_send(env_a_);
    if (!link) continue;
    // Silenced blocks are sent too: every block gets its answer.
    link_.send(*link, env_a_, encode_pcm16(block));
  }
  return Result<Done>::ok({});
}

Result<Done> VoiceRelay::receive() {
  if (!w_.stream) return Result<Done>::fail("sem conexão");
  auto link = link_.current();
  while (auto message = link_.next_message(link)) {
    // An empty answer answers its block with no sound.
    if (message->empty()) {
      env_a_.take_oldest();
      continue;
    }
    if (auto sent_at = env_a_.take_oldest()) w_.figures.add_voice_round_trip(now_s() - *sent_at);
    auto samples = decode_pcm16(*message);
    if (samples.empty()) continue;  // a lone byte holds no sample
    w_.output._saida_audio(std::make_shared<const std::vector<float>>(std::move(samples)));
  }
  return Result<Done>::ok({});
}

}  // namespace velmora
