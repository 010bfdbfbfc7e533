/*
 * Asks Windows for the program's own path and the user's folders, and judges by type and extension
 * whether a file can be started.
 */
#include "platform/program_path.h"

#include <cwctype>
#include <string>

#include <windows.h>
#include <shlobj.h>

namespace velmora::platform {

std::filesystem::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A result equal to the buffer size means the path was cut off. A path of 300 characters fills
    // the first 260, then fits after doubling to 520.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path home_directory() {
  PWSTR path = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path))) out = path;
  // Needed even when the lookup failed; a null pointer is accepted.
  CoTaskMemFree(path);
  return out;
}

std::filesystem::path user_cache_directory() {
  // The temporary directory on Windows belongs to the user already.
  return std::filesystem::temp_directory_path();
}

bool is_executable_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  std::wstring ext = file.extension().wstring();
  // Lowercased so that ".EXE" matches too.
  for (auto& c : ext) c = static_cast<wchar_t>(towlower(c));
  return ext == L".exe" || ext == L".com";
}

}  // namespace velmora::platform
