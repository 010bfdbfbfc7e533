// Placeholder until the voice relay lands: the workers wait for their stop.

#include "engine/engine.h"

namespace velmora {

void Engine::_a_cap(const Event& stop) {
  while (!stopping(stop)) stop.wait_for(std::chrono::milliseconds(100));
}
void Engine::_a_recv(const Event& stop) {
  while (!stopping(stop)) stop.wait_for(std::chrono::milliseconds(100));
}
void Engine::_a_play(const Event& stop) {
  while (!stopping(stop)) stop.wait_for(std::chrono::milliseconds(100));
}
void Engine::_mon_play(const Event& stop) {
  while (!stopping(stop)) stop.wait_for(std::chrono::milliseconds(100));
}
void Engine::_saida_audio(AudioChunk pcm) { buf_a.por(std::move(pcm)); }

}  // namespace velmora
