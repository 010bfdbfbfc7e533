/*
 * Turns audio lookups into report entries. The two check functions query nothing themselves: a
 * failed lookup passed in becomes the entry's detail text, and an absent cable makes a missing
 * default output count against the listed modes.
 */
#include "devices/device_check.h"

#include <portaudio.h>

namespace velmora {

Result<bool> default_output_present() {
  // A negative count is PortAudio's error code; asked first because paNoDevice alone could not
  // tell an uninitialised library from a machine without an output.
  if (Pa_GetDeviceCount() < 0) return Result<bool>::fail("PortAudio não foi iniciado");
  return Result<bool>::ok(Pa_GetDefaultOutputDevice() != paNoDevice);
}

platform::DeviceCheck check_cable(const Result<std::vector<AudioDevice>>& devices, const std::string& cable_fix) {
  platform::DeviceCheck c{"cabo", "cabo de áudio virtual (\"CABLE Input\")", false, "", cable_fix, {}};
  if (!devices) {
    c.detail = "a lista de dispositivos de áudio não pode ser lida: " + devices.error();
  } else if (auto i = achar_saida(*devices, "CABLE Input")) {
    c.ok = true;
    // The index is matched against each entry's own field, not used as a position in the vector.
    for (const auto& d : *devices)
      if (d.index == *i) c.detail = d.name;
    c.fix.clear();
  } else {
    c.detail = "nenhuma saída \"CABLE Input\": a voz transformada vai para a saída padrão";
  }
  return c;
}

platform::DeviceCheck check_default_output(const Result<bool>& present, bool cable_found) {
  platform::DeviceCheck c{"saida", "saída de som padrão", present && *present, "", "", {}};
  if (c.ok) {
    c.detail = "presente";
    return c;
  }
  c.detail = present ? "nenhuma saída padrão: o monitor não toca" : present.error();
  c.fix = "sudo apt-get install pulseaudio libasound2-plugins (ou pipewire-pulse) e entre de novo na sessão";
  // Without the cable the voice plays here: with neither, a session has nowhere to put it.
  if (!cable_found) c.modes = {"gpu", "api", "voz"};
  return c;
}

}  // namespace velmora
