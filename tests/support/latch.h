#pragma once
// A one-shot count-down for lining up a test's threads, like std::latch.
// std::latch waits on an atomic, and gcc 12's library for Windows, which has
// no futex to wait on, can miss the wake-up; a lock and a condition variable
// wake on every system.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace velmora::test {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down() {
    std::lock_guard g(m_);
    if (count_ > 0 && --count_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock g(m_);
    cv_.wait(g, [this] { return count_ == 0; });
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::ptrdiff_t count_;
};

}  // namespace velmora::test
