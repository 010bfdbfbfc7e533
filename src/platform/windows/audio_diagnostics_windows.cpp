// Quiet audio start-up on Windows: PortAudio's Windows host interfaces print
// nothing of their own, so start-up runs as it is.

#include "platform/audio_diagnostics.h"

namespace velmora::platform {

void start_audio_quietly(const std::function<void()>& start) { start(); }

}  // namespace velmora::platform
