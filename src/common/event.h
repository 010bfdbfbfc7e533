#pragma once
// An event flag that threads can wait on with a time-out, so that every sleep
// of a worker can be cut short by a stop.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace velmora {

class Event {
 public:
  void set() {
    std::stop_source fire;
    {
      std::lock_guard g(m_);
      set_ = true;
      fire = source_;
    }
    cv_.notify_all();
    // Outside the lock: a callback may look at the event.
    fire.request_stop();
  }
  void clear() {
    std::lock_guard g(m_);
    if (set_) source_ = std::stop_source();
    set_ = false;
  }
  // Stopped when the event is set: a std::stop_callback on it runs the
  // moment the event is set, or at once when it is set already. Once
  // cleared, the event gives tokens of its next setting.
  std::stop_token token() const {
    std::lock_guard g(m_);
    return source_.get_token();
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
  std::stop_source source_;
};

}  // namespace velmora
