#pragma once
// What Linux tells of a running process: its threads, its open files and its
// memory, from /proc.

#include <sys/types.h>

#include "common/result.h"

namespace velmora::bench {

struct ProcFigures {
  int threads = 0;
  int open_files = 0;
  double peak_rss_mb = 0;  // VmHWM: the most resident memory since the process began
  double rss_mb = 0;       // VmRSS, now
};

Result<ProcFigures> read_proc(pid_t pid);

}  // namespace velmora::bench
