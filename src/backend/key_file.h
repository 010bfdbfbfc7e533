#pragma once
// The account key kept between runs: a file holding the key alone, as UTF-8
// text with no line end, readable and writable by its owner only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::backend {

// A key that can be held and sent: not empty, UTF-8, no control characters
// (a line end in it would add headers of its own to every request).
bool usable_key(std::string_view key);

// The key in the file, white space trimmed from both ends; nothing when there
// is no file, or it holds only white space or something that is not a usable
// key, or it cannot be read, or it is not this user's own (see
// key_file_refusal). A file that is not understood is left as it is. An
// empty path is no file: the user has no home folder.
std::optional<std::string> read_key_file(const std::filesystem::path& path);

// Why a file that is there is not used as this user's key: a link, not a
// regular file, another user's, or writable by others. Nothing when it may
// be used or there is none.
std::optional<std::string> key_file_refusal(const std::filesystem::path& path);

// Replaces the file's content with `key`, atomically; on a failure the
// earlier file stays whole.
Result<Done> write_key_file(const std::filesystem::path& path, std::string_view key);

// Removes the file; a failure to remove it (no such file, no right) is
// ignored, since the key it held is no longer used either way. Another
// user's file is left alone.
void remove_key_file(const std::filesystem::path& path);

}  // namespace velmora::backend
