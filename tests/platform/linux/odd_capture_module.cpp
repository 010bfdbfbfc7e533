// Shared objects that are not a capture module the program can use: one with
// a factory of another interface version, one without the factory at all.

#include "platform/common/capture_module_abi.h"

#ifdef ODD_CAPTURE_MODULE_OTHER_VERSION
namespace {
const velmora_capture_api other_version = {VELMORA_CAPTURE_ABI_VERSION + 1, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr};
}
extern "C" __attribute__((visibility("default"))) const velmora_capture_api* velmora_capture_module(void) {
  return &other_version;
}
#else
extern "C" __attribute__((visibility("default"))) int something_else(void) { return 1; }
#endif
