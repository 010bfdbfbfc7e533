// Quiet audio start-up on Linux: ALSA's error handler replaced for good, and
// stderr on /dev/null while PortAudio probes ALSA and JACK (JACK has no
// switch of its own short of linking it).

#include "platform/audio_diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <alsa/asoundlib.h>

namespace velmora::platform {
namespace {

void discard_alsa_message(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

void start_audio_quietly(const std::function<void()>& start) {
  snd_lib_error_set_handler(discard_alsa_message);
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  bool redirected = saved >= 0 && null >= 0 && ::dup2(null, STDERR_FILENO) >= 0;
  if (null >= 0) ::close(null);
  start();
  if (redirected) {
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
  }
  if (saved >= 0) ::close(saved);
}

}  // namespace velmora::platform
