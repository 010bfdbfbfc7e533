#include "platform/descriptor_limit.h"

namespace velmora::platform {

// Windows limits sockets by memory alone, not by a count per process.
void raise_descriptor_limit() {}

}  // namespace velmora::platform
