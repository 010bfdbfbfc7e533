#pragma once
// The figures the relays keep for the control panel: the smoothed round trip
// through a media service and the frames handed over per second.

#include <optional>

namespace velmora {

// One more round-trip sample of `sample_s` seconds folded into the running
// average `prev_ms`, in milliseconds.
inline double smoothed_latency_ms(double prev_ms, double sample_s) { return prev_ms * 0.9 + sample_s * 1000.0 * 0.1; }

// Counts frames over windows of at least a second: the window closes at the
// first frame that comes a second or more after it opened, that frame counted.
class FrameCounter {
 public:
  explicit FrameCounter(double now_s) : window_start_s_(now_s) {}
  // Counts one frame; the window's count when this frame closed it.
  std::optional<int> on_frame(double now_s) {
    ++count_;
    if (now_s - window_start_s_ < 1.0) return std::nullopt;
    int n = count_;
    count_ = 0;
    window_start_s_ = now_s;
    return n;
  }

 private:
  double window_start_s_;
  int count_ = 0;
};

}  // namespace velmora
