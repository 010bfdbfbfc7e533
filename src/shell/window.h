#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/window.h"
#include "shell/settings.h"

namespace velmora {

// "http://127.0.0.1:PORT/"
std::string window_url(int port);

// The window's own browser profile, in the user's own cache directory.
std::filesystem::path window_profile_dir();

// Opens the control panel window: the browser process that shows it, or
// nothing when the default browser was asked instead or no window is wanted.
std::unique_ptr<platform::WindowProcess> abrir_janela(const Settings& settings);

}  // namespace velmora
