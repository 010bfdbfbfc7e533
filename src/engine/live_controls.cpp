#include "engine/live_controls.h"

namespace velmora {
namespace {

double seconds_of_ms(std::int64_t ms) { return static_cast<double>(ms) / 1000.0; }

}  // namespace

void VoiceOutput::_saida_audio(AudioChunk pcm) {
  buf_a_.por(pcm);
  if (monitor_.load()) {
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
  extra_v_ = *v;
  extra_a_ = *a;
  buf_v_.set_atraso(seconds_of_ms(*v));
  voice_.set_delay_s(seconds_of_ms(*a));
  return Result<Json>::ok(Json{{"ok", true}});
}

Json LiveControls::set_monitor(const Json& on) {
  voice_.set_monitor(truthy(on));
  return Json{{"ok", true}};
}

void LiveControls::set_video_delay_ms(std::int64_t ms) { extra_v_ = ms; }

void LiveControls::apply_video_delay() { buf_v_.set_atraso(seconds_of_ms(extra_v_.load())); }

}  // namespace velmora
