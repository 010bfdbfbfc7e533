#pragma once
// Audio libraries print diagnostics of their own on stderr while they probe
// devices (on Linux, ALSA's unknown PCMs and JACK's missing server); the
// program writes nothing there but its own lines.

#include <functional>

namespace velmora::platform {

// Runs `start`, the audio library's start-up, with the libraries'
// diagnostics kept off stderr, and keeps later ones off where a library
// lets itself be told. stderr itself is redirected meanwhile, so this runs
// before any other thread exists.
void start_audio_quietly(const std::function<void()>& start);

}  // namespace velmora::platform
