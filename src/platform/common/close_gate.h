#pragma once
// Lets a device be closed from another thread while a call on it is under way,
// without a race and without the close waiting for that call: the call
// finishes, then the thread that made it closes the device on its way out.
// One call at a time; a second caller is refused rather than let into a device
// that is not safe for two.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora::platform {

class CloseGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts a call; false when the device is closed or another call is under way.
  bool enter() {
    std::lock_guard g(m_);
    if (closed_ || inside_) return false;
    inside_ = true;
    return true;
  }

  // Ends a call. True when a close came meanwhile: the caller closes the device now.
  [[nodiscard]] bool leave() {
    std::lock_guard g(m_);
    inside_ = false;
    return closed_;
  }

  // Asks for the close. True when the caller closes the device now; false when
  // it was closed already or the call under way will close it.
  [[nodiscard]] bool close() {
    {
      std::lock_guard g(m_);
      if (closed_) return false;
      closed_ = true;
      if (inside_) {
        cv_.notify_all();
        return false;
      }
    }
    return true;
  }

  // Inside a call: waits until `deadline` unless a close comes first; true when closed.
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock g(m_);
    return cv_.wait_until(g, deadline, [this] { return closed_; });
  }

  bool closed() const {
    std::lock_guard g(m_);
    return closed_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool inside_ = false;
};

}  // namespace velmora::platform
