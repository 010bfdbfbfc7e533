#include "platform/window.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora::platform {
namespace {

std::atomic<bool> g_interrupted{false};

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGCHLD);
  return set;
}

// Waits up to `timeout` for one of the handled signals; an interrupt is
// remembered. Returns the signal, or 0 on time-out.
int wait_signal(std::chrono::milliseconds timeout) {
  sigset_t set = handled_signals();
  timespec ts{static_cast<time_t>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1'000'000};
  int sig = sigtimedwait(&set, nullptr, &ts);
  if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) g_interrupted = true;
  return sig < 0 ? 0 : sig;
}

bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Chromium-family browsers keep one process per profile folder and leave a
// link "SingletonLock" there naming "host-pid" of that process.
std::optional<pid_t> profile_owner(const std::filesystem::path& profile_dir) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(profile_dir / "SingletonLock", ec).string();
  if (ec) return std::nullopt;
  auto dash = target.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || target.substr(0, dash) != host) return std::nullopt;
  char* end = nullptr;
  long pid = std::strtol(target.c_str() + dash + 1, &end, 10);
  if (!end || *end != '\0' || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// A lock left behind by a browser that crashed can name a pid that another
// program has since been given: only a process started with our profile
// folder on its command line is that folder's browser.
bool runs_with_profile(pid_t pid, const std::filesystem::path& profile_dir) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string ours = "--user-data-dir=" + profile_dir.string();
  for (std::string arg; std::getline(in, arg, '\0');)
    if (arg == ours) return true;
  return false;
}

class LinuxWindow : public WindowProcess {
 public:
  LinuxWindow(pid_t pid, std::filesystem::path profile_dir) : child_(pid), profile_dir_(std::move(profile_dir)) {}
  ~LinuxWindow() override {
    if (!child_running_) return;
    // A browser that has not ended five seconds after being asked is killed.
    ::kill(child_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(child_, &status, WNOHANG) != 0) return;
      ::usleep(100'000);
    }
    ::kill(child_, SIGKILL);
    ::waitpid(child_, &status, 0);
  }

  std::optional<std::string> failure() const override {
    if (!exit_code_) return std::nullopt;
    std::string why = "o navegador terminou com o código " + std::to_string(*exit_code_);
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) why += " (sem tela: DISPLAY e WAYLAND_DISPLAY vazios)";
    else if (::geteuid() == 0) why += " (como root o navegador recusa abrir sem --no-sandbox)";
    return why;
  }

  void terminate() override {
    if (child_running_) ::kill(child_, SIGTERM);
    else if (owned_by_us()) ::kill(owner_, SIGTERM);
  }

  // True while the window is still there.
  bool still_open() {
    if (child_running_) {
      int status = 0;
      pid_t r = ::waitpid(child_, &status, WNOHANG);
      if (r == 0) return true;
      child_running_ = false;
      if (r == child_ && WIFEXITED(status) && WEXITSTATUS(status) != 0) exit_code_ = WEXITSTATUS(status);
      // The window may have been handed to the browser that owns the profile.
      if (auto owner = profile_owner(profile_dir_); owner && *owner != child_ && alive(*owner)) owner_ = *owner;
    }
    return owned_by_us();
  }

 private:
  // Checked anew each time: the owner's pid may go to another program once it ends.
  bool owned_by_us() const { return alive(owner_) && runs_with_profile(owner_, profile_dir_); }

  pid_t child_;
  bool child_running_ = true;
  std::optional<int> exit_code_;  // of a browser that ended by itself with a failure
  pid_t owner_ = -1;
  std::filesystem::path profile_dir_;
};

// Children start with default signal handling and nothing blocked.
bool spawn(const std::string& program, const std::vector<std::string>& args, pid_t* pid) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults = handled_signals();
  sigemptyset(&none);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = program.find('/') == std::string::npos ? posix_spawnp(pid, program.c_str(), nullptr, &attr, argv.data(), environ)
                                                   : posix_spawn(pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

// The default-browser opener: xdg-open may run the browser itself and wait
// for it, so it is not waited for, only reaped once it ends.
std::atomic<pid_t> g_opener{-1};

void reap_opener() {
  pid_t pid = g_opener.load();
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) g_opener = -1;
}

}  // namespace

void prepare_interrupts() {
  sigset_t set = handled_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool pause_unless_interrupted(std::chrono::milliseconds pause) {
  auto until = std::chrono::steady_clock::now() + pause;
  while (!g_interrupted) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    wait_signal(left);
  }
  return false;
}

WaitEnd wait_for_window_or_interrupt(WindowProcess* window) {
  auto* w = static_cast<LinuxWindow*>(window);
  while (!g_interrupted) {
    reap_opener();
    if (w && !w->still_open()) return WaitEnd::window_closed;
    wait_signal(std::chrono::seconds(1));
  }
  return WaitEnd::interrupted;
}

std::vector<std::filesystem::path> browser_candidates() {
  static const char* const names[] = {"microsoft-edge", "microsoft-edge-stable", "google-chrome",
                                      "google-chrome-stable", "chromium", "chromium-browser"};
  std::vector<std::filesystem::path> found;
  const char* path = std::getenv("PATH");
  if (!path) return found;
  for (const char* name : names) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      if (dir.empty()) continue;
      auto candidate = std::filesystem::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) {
        found.push_back(candidate);
        break;
      }
    }
  }
  return found;
}

std::unique_ptr<WindowProcess> start_browser(const std::filesystem::path& browser, const std::vector<std::string>& args,
                                             const std::filesystem::path& profile_dir) {
  pid_t pid = -1;
  if (!spawn(browser.string(), args, &pid)) return nullptr;
  return std::make_unique<LinuxWindow>(pid, profile_dir);
}

bool open_in_default_browser(const std::string& url) {
  pid_t pid = -1;
  if (!spawn("xdg-open", {url}, &pid)) return false;
  g_opener = pid;
  return true;
}

}  // namespace velmora::platform
