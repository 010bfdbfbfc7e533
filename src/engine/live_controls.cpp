#include "engine/live_controls.h"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

double seconds_of_ms(std::int64_t ms) { return static_cast<double>(ms) / 1000.0; }

}  // namespace

void VoiceOutput::_saida_audio(AudioChunk pcm) {
  // Read before the chunk goes to the cable: once the cable has it, a switch
  // of the monitor takes effect from the next chunk, never halfway.
  const bool monitored = monitor_.load();
  buf_a_.por(pcm);
  if (monitored) {
    // The monitor follows the voice delay, so that what the speakers play
    // is what the call hears.
    mon_buf_.set_atraso(buf_a_.atraso());
    mon_buf_.por(std::move(pcm));
  }
}

void VoiceOutput::set_monitor(bool on) {
  monitor_ = on;
  if (!on) mon_buf_.limpa();
}

void VoiceOutput::set_delay_s(double s) {
  buf_a_.set_atraso(s);
  mon_buf_.set_atraso(s);
}

Result<Json> LiveControls::sync(const Json& video, const Json& voz) {
  auto v = to_whole(video);
  if (!v) return Result<Json>::fail("\"video\" não é um número inteiro");
  auto a = to_whole(voz);
  if (!a) return Result<Json>::fail("\"voz\" não é um número inteiro");
  {
    std::lock_guard g(video_delay_m_);
    if (*v != extra_v_.load()) sync_auto_ = false;
    extra_v_ = *v;
    buf_v_.set_atraso(seconds_of_ms(*v));
  }
  extra_a_ = *a;
  voice_.set_delay_s(seconds_of_ms(*a));
  return Result<Json>::ok(Json{{"ok", true}});
}

Json LiveControls::set_monitor(const Json& on) {
  voice_.set_monitor(truthy(on));
  return Json{{"ok", true}};
}

Json LiveControls::set_sync_auto(const Json& on) {
  sync_auto_ = truthy(on);
  return Json{{"ok", true}};
}

void LiveControls::steer_video_delay(double target_ms, double dt_s) {
  std::lock_guard g(video_delay_m_);
  if (!sync_auto_.load()) return;
  const double goal = std::clamp(target_ms, 0.0, static_cast<double>(kMaxSyncDelayMs));
  // Whole milliseconds, rounded down: the step never passes the rate.
  const double step = std::floor(kFrameIntervalMs * std::max(0.0, dt_s));
  const auto now = static_cast<double>(extra_v_.load());
  const auto next = static_cast<std::int64_t>(std::nearbyint(now + std::clamp(goal - now, -step, step)));
  if (next == extra_v_.load()) return;
  extra_v_ = next;
  buf_v_.set_atraso(seconds_of_ms(next));
}

void LiveControls::set_video_delay_ms(std::int64_t ms) {
  std::lock_guard g(video_delay_m_);
  extra_v_ = ms;
}

void LiveControls::apply_video_delay() {
  std::lock_guard g(video_delay_m_);
  buf_v_.set_atraso(seconds_of_ms(extra_v_.load()));
}

}  // namespace velmora
