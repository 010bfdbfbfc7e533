#pragma once
// Microphones and the virtual audio cable, found by name in PortAudio's
// device list. Each lookup reads PortAudio's list anew; whether that list
// shows devices added after start-up is PortAudio's (19.6 does not).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora {

// An entry of PortAudio's device list; `index` is its position there, the
// number by which a stream opens it.
struct AudioDevice {
  int index = 0;
  std::string name;
  int max_input_channels = 0;
  int max_output_channels = 0;

  bool input_capable() const { return max_input_channels > 0; }
  bool output_capable() const { return max_output_channels > 0; }
};

// PortAudio's device list, in its order; fails when PortAudio cannot give it
// (not initialised, say). Needs a live PortAudioSession.
Result<std::vector<AudioDevice>> portaudio_devices();

// The names of the input-capable devices, in list order, each name once: a
// microphone that several host interfaces list is offered once.
std::vector<std::string> nomes_mics(const std::vector<AudioDevice>& devices);
// The first input-capable device whose name equals `nome` exactly, letter
// case included.
std::optional<int> mic_index(const std::vector<AudioDevice>& devices, std::string_view nome);
// The first output-capable device whose name contains `nome` in any letter
// case (ASCII letters folded).
std::optional<int> achar_saida(const std::vector<AudioDevice>& devices, std::string_view nome);

// The same on PortAudio's list as it is now; a list that cannot be read is
// the failure.
Result<std::vector<std::string>> nomes_mics();
Result<std::optional<int>> mic_index(std::string_view nome);
Result<std::optional<int>> achar_saida(std::string_view nome);

}  // namespace velmora
