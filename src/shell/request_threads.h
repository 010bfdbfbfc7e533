#pragma once
// The threads that run requests which may take long (a backend call, a device
// list): one thread a request, each owned here and joined, at most `max` at once.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora {

class RequestThreads {
 public:
  explicit RequestThreads(std::size_t max) : max_(max) {}
  ~RequestThreads() { join_all(); }
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  // Runs `fn` on a new thread; false when `max` are running or after join_all.
  bool spawn(std::function<void()> fn);
  // Refuses new work and waits for every thread.
  void join_all();
  std::size_t running() const;

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void reap(std::list<Entry>& finished);

  const std::size_t max_;
  mutable std::mutex m_;
  std::list<Entry> running_;
  bool closed_ = false;
};

}  // namespace velmora
