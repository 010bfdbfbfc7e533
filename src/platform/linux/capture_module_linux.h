#pragma once
// The capture module, loaded on the first camera or video-file open and kept
// for the rest of the process (OpenCV's capture libraries do not unload cleanly).

#include <filesystem>

#include "common/result.h"
#include "platform/common/capture_module_abi.h"

namespace velmora::platform {

// Where the program looks for its capture module: in the installed library
// directory when the program runs from its installed place, else beside the
// executable.
std::filesystem::path capture_module_path();

// Loads the module at `file` and checks its interface; the reason when that fails.
Result<const velmora_capture_api*> load_capture_module(const std::filesystem::path& file);

// The program's own capture module, loaded on first use. A failure is not
// kept: the next call tries again.
Result<const velmora_capture_api*> capture_module();

}  // namespace velmora::platform
