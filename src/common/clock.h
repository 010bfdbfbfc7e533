#pragma once
// The one clock behind every time stamp of the engine: seconds with fractions.
// A steady clock, since no time stamp leaves the process and a wall clock that
// is set back would hold frames in the delay buffers.

#include <chrono>

namespace velmora {

inline double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace velmora
