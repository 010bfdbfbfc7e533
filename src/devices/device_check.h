#pragma once
// The device check's sound lines, read from PortAudio's device list: the
// virtual audio cable and the default output.

#include <string>
#include <vector>

#include "common/result.h"
#include "devices/audio_devices.h"
#include "platform/device_check.h"

namespace velmora {

// Whether PortAudio has a default output device; needs a live PortAudioSession.
Result<bool> default_output_present();

// The "CABLE Input" output the transformed voice plays into.
platform::DeviceCheck check_cable(const Result<std::vector<AudioDevice>>& devices, const std::string& cable_fix);
// The default output, where the monitor plays (and the voice, without a cable).
platform::DeviceCheck check_default_output(const Result<bool>& present, bool cable_found);

}  // namespace velmora
