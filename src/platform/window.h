#pragma once
// The control panel's window and the program's life: the browser process that
// shows the window, the user's interrupt (Ctrl+C, SIGTERM), and the wait for
// whichever comes first.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

// A browser process started for the control panel window.
class WindowProcess {
 public:
  virtual ~WindowProcess() = default;
  // Asks the browser to close the window.
  virtual void terminate() = 0;
  // Why the window never opened, once the browser has ended by itself with a
  // failure (no display, a sandbox refused, ...); nothing for a window the
  // user closed or one still open.
  virtual std::optional<std::string> failure() const { return std::nullopt; }
};

// Sets up interrupt handling; runs before any other thread starts.
void prepare_interrupts();

// Sleeps for `pause`; false when an interrupt came first.
bool pause_unless_interrupted(std::chrono::milliseconds pause);

enum class WaitEnd { window_closed, interrupted };

// Waits until the window's browser has ended or an interrupt comes. Without a
// window, only an interrupt ends the wait.
WaitEnd wait_for_window_or_interrupt(WindowProcess* window);

// This system's browser candidates that exist, in the order they are tried.
std::vector<std::filesystem::path> browser_candidates();

// Starts `browser` with `args`. A browser that hands the window over to one
// already running with the same profile folder and ends at once is followed:
// the window counts as open while that browser runs.
std::unique_ptr<WindowProcess> start_browser(const std::filesystem::path& browser,
                                             const std::vector<std::string>& args,
                                             const std::filesystem::path& profile_dir);

// Asks the desktop to open `url` in the user's default browser.
bool open_in_default_browser(const std::string& url);

}  // namespace velmora::platform
