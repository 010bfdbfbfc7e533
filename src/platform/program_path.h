#pragma once

#include <filesystem>

namespace velmora::platform {

// The absolute path of the running program's executable.
std::filesystem::path executable_path();

// The user's home directory; empty when there is none (on Linux: HOME is
// not an absolute path and the user has no passwd entry that gives one).
std::filesystem::path home_directory();

// The per-user directory for caches ($XDG_CACHE_HOME or ~/.cache on Linux,
// the user's temporary directory on Windows); empty without a home directory.
std::filesystem::path user_cache_directory();

// Whether `file` is a program this system would start: a regular file that
// the user may execute on Linux, one with a program's extension on Windows.
bool is_executable_file(const std::filesystem::path& file);

}  // namespace velmora::platform
