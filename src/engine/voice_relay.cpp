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

// Milliseconds of each stage of a chunk taken from its buffer at `taken_s`,
// whose first sample reaches the device at `out_s`.
VoiceStages::Sample stages_of(const VoiceTimes& t, double taken_s, double out_s) {
  auto ms = [](double from, double to) { return (to - from) * 1000.0; };
  VoiceStages::Sample s{};
  s[a_bloco] = ms(t.captured_s, t.sent_s);
  s[a_servico] = ms(t.sent_s, t.answered_s);
  s[a_atraso] = ms(t.answered_s, taken_s);
  s[a_saida] = ms(taken_s, out_s);
  s[a_total] = ms(t.captured_s, out_s);
  return s;
}

// Plays what becomes due in `from` on `device` (the default output when
// unset) until the stop, looking at it at least every `idle`. With
// `figures`, each chunk's way to the device is counted stage by stage.
Result<Done> play_due(DelayBuffer<AudioChunk>& from, std::optional<int> device, int sample_rate,
                      std::chrono::milliseconds idle, const WorkerContext& ctx, RelayFigures* figures) {
  auto out = AudioOutput::open(device, sample_rate);
  if (!out) return Result<Done>::fail(out.error());
  bool started = false;
  while (!ctx.stopping()) {
    auto chunk = from.pega_esperando(idle);
    if (!chunk || !*chunk) continue;
    const double taken_s = now_s();
    if (!started) {
      const std::vector<float> margin(playout_margin_samples(sample_rate));
      if (auto written = (*out)->write(margin); !written) return written;
      started = true;
    }
    if (figures && (*chunk)->times.captured_s > 0) {
      const double out_s = now_s() + (*out)->delay_s();
      figures->add_voice_stages(out_s, stages_of((*chunk)->times, taken_s, out_s));
    }
    // A long answer goes out a block at a time, so that a stop is seen
    // within a block's half second as it is in the capture.
    std::span<const float> rest((*chunk)->samples);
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
             [this] { return play_due(w_.output.cable_buffer(), w_.cable, w_.sample_rate, kCablePoll, ctx_, &w_.figures); });
}

void VoiceRelay::_mon_play() {
  run_worker(ctx_, std::string(kVoiceStopped) + "monitor: ", [this] {
    return play_due(w_.output.monitor_buffer(), std::nullopt, w_.sample_rate, kMonitorPoll, ctx_, nullptr);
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
    // The read ends as the block's last sample comes in.
    const double captured_s = now_s() - static_cast<double>(block.size()) / w_.sample_rate;
    noise_gate(block);
    if (!through_service) {
      const double handed_s = now_s();
      w_.output._saida_audio(make_chunk(block, {captured_s, handed_s, handed_s}));
      continue;
    }
    // While the stream is reopened the microphone goes on being read, and
    // its blocks go nowhere.
    auto link = link_.ready_to_send(env_a_);
    if (!link) continue;
    // Silenced blocks are sent too: every block gets its answer.
    link_.send(*link, env_a_, encode_pcm16(block), captured_s);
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
    VoiceTimes times;
    times.answered_s = now_s();
    if (auto trip = pair_with_oldest(env_a_, times)) w_.figures.add_voice_round_trip(*trip);
    auto samples = decode_pcm16(*message);
    if (samples.empty()) continue;  // a lone byte holds no sample
    w_.output._saida_audio(make_chunk(std::move(samples), times));
  }
  return Result<Done>::ok({});
}

}  // namespace velmora
