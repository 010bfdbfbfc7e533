#include "platform/descriptor_limit.h"

#include <sys/resource.h>

namespace velmora::platform {

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);  // the limit it had still holds
}

}  // namespace velmora::platform
