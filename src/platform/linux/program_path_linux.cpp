/*
 * Finds the running program, the user's home and the cache folder from the system and the
 * environment, giving an empty path when there is no answer. The cache lookup falls back on the
 * home lookup.
 */
#include "platform/program_path.h"

#include <cstdlib>
#include <string>

#include <pwd.h>
#include <unistd.h>

namespace velmora::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::filesystem::path home_directory() {
  // A relative HOME would name a folder under wherever the program was started.
  if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
  // The password database is asked only when HOME is unset or not absolute, and its answer must be
  // absolute too.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
  return {};
}

std::filesystem::path user_cache_directory() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') return x;
  auto home = home_directory();
  // An empty home stays empty, since joining would give the relative path .cache.
  return home.empty() ? home : home / ".cache";
}

bool is_executable_file(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace velmora::platform
