#pragma once
// The voice relay of one session: the microphone, behind the noise gate, to
// the voice service or straight to the output path; the service's answers to
// the output path; and the two players, the voice buffer to the cable and the
// monitor buffer to the speakers. Each worker opens and closes its own audio
// stream. Built with what it uses, so a test or a benchmark runs one alone.

#include <memory>
#include <optional>
#include <string>

#include "engine/live_controls.h"
#include "engine/media_stream.h"
#include "engine/relay_figures.h"
#include "engine/service_link.h"
#include "engine/worker.h"

namespace velmora {

inline constexpr int kVoiceSampleRate = 16000;
// Half a second at 16,000 samples per second: what is captured, sent and
// written at a time.
inline constexpr int kBlockSamples = 8000;

class VoiceRelay {
 public:
  struct Wiring {
    std::string mic_name;                   // as the control panel sent it; no such microphone records from the default
    std::shared_ptr<MediaStream> stream;    // the voice service; null sends the voice straight through
    std::optional<int> cable;               // the cable's playback device; null plays to the default output
    int sample_rate = kVoiceSampleRate;
    VoiceOutput& output;
    RelayFigures& figures;
    // Opens the voice stream again when it drops; none: a drop ends the relay.
    ServiceLink::Reopen reopen = {};
    ReconnectPolicy policy = {};
  };
  VoiceRelay(Wiring wiring, WorkerContext ctx);

  // The four workers, each on a thread of its own until the session's stop.
  void _a_cap();
  void _a_recv();
  void _a_play();
  void _mon_play();

  // The send times of what awaits its answer, oldest first.
  SendTimes& pending() { return env_a_; }

 private:
  Result<Done> capture();
  Result<Done> receive();

  Wiring w_;
  const WorkerContext ctx_;
  SendTimes env_a_;
  ServiceLink link_;
};

}  // namespace velmora
