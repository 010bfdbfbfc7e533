#include "shell/window.h"

#include <vector>

#include "platform/program_path.h"

namespace velmora {

// The control panel is laid out for this window, in pixels.
constexpr const char* kWindowSize = "560,760";

std::string window_url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::filesystem::path window_profile_dir() { return platform::user_cache_directory() / "velmora_win"; }

std::unique_ptr<platform::WindowProcess> abrir_janela(const Settings& settings) {
  if (settings.window == Settings::Window::none) return nullptr;
  std::string url = window_url(settings.port);
  auto profile = window_profile_dir();

  std::vector<std::filesystem::path> browsers;
  if (settings.window == Settings::Window::browser) browsers.push_back(settings.browser);
  else browsers = platform::browser_candidates();

  if (!browsers.empty()) {
    std::error_code ec;
    // The browser makes the profile folder itself, but not a missing cache
    // directory above it.
    std::filesystem::create_directories(profile.parent_path(), ec);
    std::vector<std::string> args = {"--app=" + url, "--user-data-dir=" + profile.string(), std::string("--window-size=") + kWindowSize};
    if (auto w = platform::start_browser(browsers.front(), args, profile)) return w;
  }
  platform::open_in_default_browser(url);
  return nullptr;
}

}  // namespace velmora
