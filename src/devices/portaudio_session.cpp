/*
 * Ties Pa_Initialize and Pa_Terminate to one object's lifetime; the object exists only when
 * initialisation succeeded, so its destructor always has a matching start.
 */
#include "devices/portaudio_session.h"

#include <string>

#include <portaudio.h>

#include "platform/audio_diagnostics.h"

namespace velmora {

Result<std::unique_ptr<PortAudioSession>> PortAudioSession::start() {
  using R = Result<std::unique_ptr<PortAudioSession>>;
  PaError err = paNoError;
  platform::start_audio_quietly([&err] { err = Pa_Initialize(); });
  // A failed initialisation must not be terminated.
  if (err != paNoError) return R::fail(std::string("PortAudio: ") + Pa_GetErrorText(err));
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return R::ok(std::unique_ptr<PortAudioSession>(new PortAudioSession()));
}

PortAudioSession::~PortAudioSession() { Pa_Terminate(); }

}  // namespace velmora
