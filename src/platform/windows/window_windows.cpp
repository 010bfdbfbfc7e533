// The control panel window on Windows: Edge or Chrome in app mode, and the
// console's Ctrl+C. Built only for Windows.

#include "platform/window.h"

#include <algorithm>
#include <atomic>

#include <windows.h>

#include <shellapi.h>

namespace velmora::platform {
namespace {

// Stays signalled once set, so each later wait on it returns at once. prepare_interrupts must run
// before anything here waits on it.
HANDLE g_interrupt = nullptr;

// Windows calls this on a thread of its own, so it does no more than set the event that the
// waiting functions watch. Returning TRUE keeps the default handler from ending the process.
BOOL WINAPI on_console_event(DWORD) {
  SetEvent(g_interrupt);
  return TRUE;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // The first call only measures. With an explicit length no terminator is counted: the two bytes
  // of "é" give n = 1. A length of zero would be an error, hence the early return.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Quotes one argument by the rules CommandLineToArgvW reads back.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  int slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      // Backslashes are held back until the next character is known, as they need doubling only
      // before a quote.
      ++slashes;
      continue;
    }
    // One held backslash before a quote becomes three: two read back as one backslash, the third
    // escapes the quote.
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

// The browser keeps "lockfile" open in its profile folder while it runs: a
// process that handed its window to one already running leaves it locked.
bool profile_in_use(const std::filesystem::path& profile_dir) {
  // Share mode 0 makes the open fail with a sharing violation while another handle is open. A
  // missing file gives a different error and counts as not in use.
  HANDLE h = CreateFileW((profile_dir / "lockfile").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// Owns the process handle and closes it on destruction, which does not end the process; only
// terminate() does.
class WindowsWindow : public WindowProcess {
 public:
  WindowsWindow(HANDLE process, std::filesystem::path profile_dir) : process_(process), profile_dir_(std::move(profile_dir)) {}
  ~WindowsWindow() override { CloseHandle(process_); }
  void terminate() override { TerminateProcess(process_, 0); }
  HANDLE process() const { return process_; }
  const std::filesystem::path& profile_dir() const { return profile_dir_; }

 private:
  HANDLE process_;
  std::filesystem::path profile_dir_;
};

}  // namespace

void prepare_interrupts() {
  // Manual reset, initially unset; made before the handler is registered, so the handler finds a
  // valid event.
  g_interrupt = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool pause_unless_interrupted(std::chrono::milliseconds pause) {
  return WaitForSingleObject(g_interrupt, static_cast<DWORD>(pause.count())) == WAIT_TIMEOUT;
}

WaitEnd wait_for_window_or_interrupt(WindowProcess* window) {
  auto* w = static_cast<WindowsWindow*>(window);
  if (w) {
    HANDLE both[2] = {g_interrupt, w->process()};
    // If both are signalled the lower index is reported, so an interrupt wins over the browser's
    // exit.
    if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) return WaitEnd::interrupted;
    // The process may have ended after passing its window to a running browser, so the lock is
    // polled each second until released.
    while (profile_in_use(w->profile_dir()))
      if (WaitForSingleObject(g_interrupt, 1000) == WAIT_OBJECT_0) return WaitEnd::interrupted;
    return WaitEnd::window_closed;
  }
  WaitForSingleObject(g_interrupt, INFINITE);
  return WaitEnd::interrupted;
}

std::vector<std::filesystem::path> browser_candidates() {
  // Edge first, as Windows ships it; each where its installer may put it: for
  // all users under either Program Files folder, or for one user.
  std::vector<std::filesystem::path> found;
  for (const wchar_t* program : {L"Microsoft\\Edge\\Application\\msedge.exe", L"Google\\Chrome\\Application\\chrome.exe"}) {
    for (const wchar_t* base : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
      wchar_t dir[MAX_PATH];
      DWORD n = GetEnvironmentVariableW(base, dir, MAX_PATH);
      // Zero means unset; MAX_PATH or more is the size needed, with dir not filled.
      if (n == 0 || n >= MAX_PATH) continue;
      std::filesystem::path candidate = std::filesystem::path(dir) / program;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) &&
          std::find(found.begin(), found.end(), candidate) == found.end()) {
        found.push_back(std::move(candidate));
        break;
      }
    }
  }
  return found;
}

std::unique_ptr<WindowProcess> start_browser(const std::filesystem::path& browser, const std::vector<std::string>& args,
                                             const std::filesystem::path& profile_dir) {
  // The program's own path goes first, as its argv[0]. CreateProcessW may write into this buffer,
  // so it must be mutable.
  std::wstring cmd = quoted(browser.wstring());
  for (const auto& a : args) cmd += L" " + quoted(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(browser.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return nullptr;
  CloseHandle(pi.hThread);
  return std::make_unique<WindowsWindow>(pi.hProcess, profile_dir);
}

bool open_in_default_browser(const std::string& url) {
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW's result is no real handle: values up to 32 are error codes.
  return r > 32;
}

}  // namespace velmora::platform
