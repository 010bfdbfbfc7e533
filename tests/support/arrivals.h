#pragma once
// What a test server received, in order of arrival, for a test to read back
// and to wait for; safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace velmora::test {

inline constexpr std::chrono::milliseconds kArrivalWait = std::chrono::seconds(20);

template <class T>
class Arrivals {
 public:
  // `keep`: false keeps only the count, so that a long run keeps no history.
  explicit Arrivals(bool keep = true) : keep_(keep) {}

  void add(T item) {
    {
      std::lock_guard g(m_);
      ++count_;
      if (keep_) kept_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  std::vector<T> all() const {
    std::lock_guard g(m_);
    return kept_;
  }
  // Every one that arrived, kept or not, forgotten or not.
  std::size_t count() const {
    std::lock_guard g(m_);
    return count_;
  }
  // Waits up to `timeout` until `n` are kept.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock g(m_);
    return cv_.wait_for(g, timeout, [&] { return kept_.size() >= n; });
  }
  void forget() {
    std::lock_guard g(m_);
    kept_.clear();
  }

 private:
  const bool keep_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::size_t count_ = 0;
  std::vector<T> kept_;
};

}  // namespace velmora::test
