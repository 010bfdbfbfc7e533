#pragma once
// The queue between a receiving and a playing media worker: hands out its head
// only once it has waited the set delay, and drops its oldest item beyond its
// capacity, so what waits is always the newest and memory stays bounded.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "common/clock.h"

namespace velmora {

template <class Item>
class DelayBuffer {
 public:
  using Clock = std::function<double()>;

  explicit DelayBuffer(std::size_t maxi = 200, Clock clock = now_s) : maxi_(maxi), clock_(std::move(clock)) {}

  // Puts the item in; beyond capacity the oldest item is dropped for good.
  void por(Item item) {
    {
      std::lock_guard g(lk_);
      buf_.emplace_back(clock_(), std::move(item));
      while (buf_.size() > maxi_) buf_.pop_front();
    }
    arrived_.notify_all();
  }

  // The head item if it is at least the delay old, else nothing.
  std::optional<Item> pega() {
    std::lock_guard g(lk_);
    return take_due_locked();
  }

  // The head item once it is due, waiting for it at most `max_wait`: a player
  // wakes when an item comes or falls due, not at its next poll.
  std::optional<Item> pega_esperando(std::chrono::milliseconds max_wait) {
    std::unique_lock g(lk_);
    if (auto item = take_due_locked()) return item;
    auto wait = std::chrono::duration<double>(max_wait);
    if (!buf_.empty()) {
      // Due by the buffer's clock; the wait itself can only go by the real one.
      auto due_in = std::chrono::duration<double>(buf_.front().first + atraso() - clock_());
      wait = std::max(std::chrono::duration<double>::zero(), std::min(wait, due_in));
      arrived_.wait_for(g, wait);
    } else {
      arrived_.wait_for(g, wait, [&] { return !buf_.empty(); });
    }
    return take_due_locked();
  }

  void limpa() {
    std::deque<std::pair<double, Item>> gone;
    {
      std::lock_guard g(lk_);
      gone.swap(buf_);
    }
    // The items are freed outside the lock: a frame's pixels can take a while.
  }

  // The delay in seconds; a negative delay works as none.
  double atraso() const { return atraso_.load(std::memory_order_relaxed); }
  void set_atraso(double seconds) { atraso_.store(seconds, std::memory_order_relaxed); }

  std::size_t size() const {
    std::lock_guard g(lk_);
    return buf_.size();
  }
  std::size_t maxi() const { return maxi_; }

 private:
  std::optional<Item> take_due_locked() {
    if (buf_.empty()) return std::nullopt;
    if (clock_() - buf_.front().first < atraso()) return std::nullopt;
    std::optional<Item> item(std::move(buf_.front().second));
    buf_.pop_front();
    return item;
  }

  const std::size_t maxi_;
  const Clock clock_;
  std::atomic<double> atraso_{0.0};
  mutable std::mutex lk_;
  std::condition_variable arrived_;
  std::deque<std::pair<double, Item>> buf_;
};

}  // namespace velmora
