/*
 * Runs each job on its own thread and keeps the handle until a later call takes it out and joins
 * it. Handles are joined with the lock released, because a job's thread needs that lock to report
 * its end.
 */
#include "common/thread_set.h"

#include <system_error>

namespace velmora {

void ThreadSet::reap(std::list<Entry>& finished) {
  // The next position is taken first: after the splice, `it` belongs to the other list.
  for (auto it = running_.begin(); it != running_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), running_, it);
    it = next;
  }
}

bool ThreadSet::spawn(std::function<void()> fn) {
  std::list<Entry> finished;  // joined after the lock is let go
  std::lock_guard g(m_);
  reap(finished);
  if (closed_ || running_.size() >= max_) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    running_.push_back(Entry{done, std::jthread([this, fn = std::move(fn), done] {
                               fn();
                               {
                                 // Set under the lock, so that a waiter cannot miss the change
                                 // between its check and its sleep.
                                 std::lock_guard g2(m_);
                                 done->store(true);
                               }
                               finished_.notify_all();
                             })});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Must not be called from one of the set's own jobs, since a thread cannot join itself.
void ThreadSet::join_all() {
  std::list<Entry> all;
  {
    std::lock_guard g(m_);
    closed_ = true;
    all.swap(running_);
  }
  all.clear();  // each jthread joins as it goes
}

bool ThreadSet::wait_all_finished(std::chrono::milliseconds timeout) {
  std::list<Entry> finished;
  std::unique_lock g(m_);
  bool all = finished_.wait_for(g, timeout, [&] {
    for (const auto& e : running_)
      if (!e.done->load()) return false;
    return true;
  });
  reap(finished);
  g.unlock();
  return all;
}

std::size_t ThreadSet::running() const {
  std::lock_guard g(m_);
  std::size_t n = 0;
  for (const auto& e : running_) n += e.done->load() ? 0 : 1;
  return n;
}

}  // namespace velmora
