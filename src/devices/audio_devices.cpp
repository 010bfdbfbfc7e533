/*
 * Finds microphones and outputs by name. One function takes a snapshot of PortAudio's list, one
 * set of overloads searches a list it is given, and the other runs the same searches on a fresh
 * snapshot. In that second set an unreadable list is a failure, while a name that is not found is
 * a success holding nothing.
 */
#include "devices/audio_devices.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include <portaudio.h>

namespace velmora {
namespace {

// Bytes outside A-Z stay as they are, so UTF-8 sequences survive but accented letters are not
// folded: "SAÍDA" becomes "saÍda".
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

// Runs `f` on PortAudio's list as it is now.
template <class F>
auto on_portaudio_list(F f) -> Result<decltype(f(std::vector<AudioDevice>{}))> {
  using R = Result<decltype(f(std::vector<AudioDevice>{}))>;
  auto devices = portaudio_devices();
  if (!devices) return R::fail(devices.error());
  return R::ok(f(*devices));
}

}  // namespace

Result<std::vector<AudioDevice>> portaudio_devices() {
  using R = Result<std::vector<AudioDevice>>;
  PaDeviceIndex count = Pa_GetDeviceCount();
  // A negative count is a PortAudio error code.
  if (count < 0) return R::fail(std::string("PortAudio: ") + Pa_GetErrorText(count));
#ifdef _WIN32
  // Windows lists every device once per host interface (MME, DirectSound,
  // WDM-KS), MME's names cut to 31 characters: the list is DirectSound's,
  // whole names that convert any rate, else the default interface's.
  PaHostApiIndex host = Pa_HostApiTypeIdToHostApiIndex(paDirectSound);
  if (host < 0) host = Pa_GetDefaultHostApi();
#endif
  std::vector<AudioDevice> out;
  out.reserve(static_cast<std::size_t>(count));
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (!info) return R::fail("PortAudio: o dispositivo " + std::to_string(i) + " sumiu da lista");
#ifdef _WIN32
    if (info->hostApi != host) continue;
#endif
    // The index is PortAudio's, not the position in `out`: where entries are skipped, the first
    // one kept may well have index 7.
    out.push_back(AudioDevice{i, info->name ? info->name : "", info->maxInputChannels, info->maxOutputChannels});
  }
  return R::ok(std::move(out));
}

std::vector<std::string> nomes_mics(const std::vector<AudioDevice>& devices) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  // Capability is tested before the name is recorded, so an output-only device cannot use up the
  // name of a microphone listed after it.
  for (const auto& d : devices)
    if (d.input_capable() && seen.insert(d.name).second) names.push_back(d.name);
  return names;
}

// Of several inputs with one name the first in the list wins, the same one whose name nomes_mics
// keeps.
std::optional<int> mic_index(const std::vector<AudioDevice>& devices, std::string_view nome) {
  for (const auto& d : devices)
    if (d.input_capable() && d.name == nome) return d.index;
  return std::nullopt;
}

// Both sides are folded, so "usb" finds "USB Audio". An empty `nome` is contained in every name
// and gives the first output.
std::optional<int> achar_saida(const std::vector<AudioDevice>& devices, std::string_view nome) {
  std::string wanted = ascii_lower(nome);
  for (const auto& d : devices)
    if (d.output_capable() && ascii_lower(d.name).find(wanted) != std::string::npos) return d.index;
  return std::nullopt;
}

Result<std::vector<std::string>> nomes_mics() {
  return on_portaudio_list([](const std::vector<AudioDevice>& d) { return nomes_mics(d); });
}

Result<std::optional<int>> mic_index(std::string_view nome) {
  return on_portaudio_list([nome](const std::vector<AudioDevice>& d) { return mic_index(d, nome); });
}

Result<std::optional<int>> achar_saida(std::string_view nome) {
  return on_portaudio_list([nome](const std::vector<AudioDevice>& d) { return achar_saida(d, nome); });
}

}  // namespace velmora
