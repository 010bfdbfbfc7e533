#pragma once
// Files that only their owner may read or write.

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace velmora::platform {

// Replaces the file at `path` with `bytes` in one step: a new file beside it,
// owner-only from the moment it exists, written and flushed to disk, then
// renamed over the old one. On a failure the old file stays whole and no new
// file is left behind.
Result<Done> replace_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmora::platform
