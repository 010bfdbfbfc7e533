#pragma once
// PortAudio for the program's life: initialised once at start-up, before the
// engine, and ended at exit, after everything that uses audio is gone.

#include <memory>

#include "common/result.h"

namespace velmora {

class PortAudioSession {
 public:
  // Initialises PortAudio; on failure PortAudio stays uninitialised, and
  // every device lookup then fails with its own description.
  static Result<std::unique_ptr<PortAudioSession>> start();
  ~PortAudioSession();
  PortAudioSession(const PortAudioSession&) = delete;
  PortAudioSession& operator=(const PortAudioSession&) = delete;

 private:
  PortAudioSession() = default;
};

}  // namespace velmora
