#pragma once
// An engine field that is read and written whole under the one engine lock.
// The lock is held only for the copy; a replaced value is destroyed after the
// lock is let go, since dropping a device handle may close the device.

#include <mutex>
#include <utility>

namespace velmora {

template <class T>
class Guarded {
 public:
  explicit Guarded(std::mutex& lk, T initial = T{}) : lk_(lk), value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard g(lk_);
    return value_;
  }
  void set(T v) { exchange(std::move(v)); }
  // Clears the field when it still holds `expected`, and hands back what it
  // held then (an empty value otherwise).
  T take_if(const T& expected) {
    T taken{};
    std::lock_guard g(lk_);
    if (value_ == expected) std::swap(value_, taken);
    return taken;
  }
  // Stores `v` and hands back the value it replaced.
  T exchange(T v) {
    std::lock_guard g(lk_);
    std::swap(value_, v);
    return v;
  }

 private:
  std::mutex& lk_;
  T value_;
};

}  // namespace velmora
