#pragma once

#include <filesystem>

namespace velmora::platform {

// The absolute path of the running program's executable.
std::filesystem::path executable_path();

// The user's home directory.
std::filesystem::path home_directory();

// The per-user directory for caches ($XDG_CACHE_HOME or ~/.cache on Linux,
// the user's temporary directory on Windows).
std::filesystem::path user_cache_directory();

}  // namespace velmora::platform
