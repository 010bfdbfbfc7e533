#pragma once
// PortAudio for the program's life: initialised once at start-up, before the
// engine, and ended at exit, after everything that uses audio is gone.

#include <memory>

#include "common/result.h"

namespace velmora {

class PortAudioSession {
 public:
  // Initialises PortAudio, keeping the audio libraries' diagnostics off
  // stderr; runs before any other thread exists. On failure PortAudio stays
  // uninitialised, and every device lookup then fails with its description.
  static Result<std::unique_ptr<PortAudioSession>> start();
  ~PortAudioSession();
  PortAudioSession(const PortAudioSession&) = delete;
  PortAudioSession& operator=(const PortAudioSession&) = delete;

 private:
  PortAudioSession() = default;
};

}  // namespace velmora
