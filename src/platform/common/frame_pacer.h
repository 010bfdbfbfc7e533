#pragma once
// The due times of a stream of frames at a fixed rate. A caller that falls
// behind by more than a frame starts afresh from now instead of bursting.

#include <chrono>

namespace velmora::platform {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FramePacer(double fps)
      : period_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps))) {}

  // When the next frame is due; the first one is due at once.
  Clock::time_point next_due() {
    auto now = Clock::now();
    if (!started_ || now - next_ > period_) {
      started_ = true;
      next_ = now;
    }
    return next_;
  }
  // The frame due at next_due() was given.
  void advance() { next_ += period_; }

  Clock::duration period() const { return period_; }

 private:
  Clock::duration period_;
  Clock::time_point next_{};
  bool started_ = false;
};

}  // namespace velmora::platform
