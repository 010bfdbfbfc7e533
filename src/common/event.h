#pragma once
// An event flag that threads can wait on with a time-out, so that every sleep
// of a worker can be cut short by a stop.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora {

class Event {
 public:
  void set() {
    {
      std::lock_guard g(m_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard g(m_);
    set_ = false;
  }
  bool is_set() const {
    std::lock_guard g(m_);
    return set_;
  }
  // Waits up to `timeout` for the flag; true when it is set.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock g(m_);
    return cv_.wait_for(g, timeout, [this] { return set_; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace velmora
