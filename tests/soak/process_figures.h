#pragma once
// What this process holds right now, read from /proc/self and the allocator:
// the figures a stopped session must give back.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include <malloc.h>
#include <unistd.h>

namespace velmora::test {

struct ProcessFigures {
  std::size_t threads = 0;
  std::size_t fds = 0;
  std::size_t heap_bytes = 0;  // in use by malloc; the resident size where a sanitizer owns the heap

  std::string describe() const {
    return std::to_string(threads) + " threads, " + std::to_string(fds) + " descriptors, " +
           std::to_string(heap_bytes / 1024) + " KiB";
  }
};

inline std::size_t entries_of(const std::filesystem::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

inline ProcessFigures process_figures() {
  ProcessFigures f;
  f.threads = entries_of("/proc/self/task");
  f.fds = entries_of("/proc/self/fd");  // the listing's own descriptor is counted every time alike
  struct mallinfo2 m = ::mallinfo2();
  f.heap_bytes = m.uordblks + m.hblkhd;
  if (f.heap_bytes == 0) {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    f.heap_bytes = resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  }
  return f;
}

}  // namespace velmora::test
