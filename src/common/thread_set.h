#pragma once
// Threads that are owned and joined: the requests that may take long, the
// provisioning workers, a session's media workers. At most `max` at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora {

class ThreadSet {
 public:
  explicit ThreadSet(std::size_t max = SIZE_MAX) : max_(max) {}
  ~ThreadSet() { join_all(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs `fn` on a new thread; false when `max` are running or after join_all.
  bool spawn(std::function<void()> fn);
  // Refuses new work and waits for every thread.
  void join_all();
  std::size_t running() const;
  // Waits up to `timeout` until every thread has finished; true when they have.
  bool wait_all_finished(std::chrono::milliseconds timeout);

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void reap(std::list<Entry>& finished);

  const std::size_t max_;
  mutable std::mutex m_;
  std::condition_variable finished_;
  std::list<Entry> running_;
  bool closed_ = false;
};

}  // namespace velmora
