#pragma once
// The places for frames on their way to the face service and back. A frame
// read while every place is taken is held, the newest replacing an older one,
// and goes out as soon as a place frees if it is still fresh; otherwise the
// next frame from the camera goes. Only one thread sends at a time: whoever
// is told to send keeps asking `sent` for the next frame until there is none.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/clock.h"

namespace velmora {

struct OutgoingFrame {
  std::vector<std::uint8_t> jpg;
  double read_s = 0;  // when the camera gave it
};

class FrameWindow {
 public:
  using Clock = std::function<double()>;

  // `hold_limit_s`: how old a held frame may be when its place frees; with
  // none, a frame that finds every place taken is dropped.
  FrameWindow(std::size_t places, double hold_limit_s, Clock clock = now_s)
      : places_(places), hold_limit_s_(hold_limit_s), clock_(std::move(clock)) {}

  // A frame from the camera: the frame to send now, or nothing when it is
  // held (every place is taken, or another thread is sending).
  std::optional<OutgoingFrame> offer(OutgoingFrame frame) {
    std::lock_guard g(m_);
    held_ = std::move(frame);
    return next_locked(false);
  }

  // An answer came back and freed its place: the held frame, when it should
  // go now and no thread is sending.
  std::optional<OutgoingFrame> answered() {
    std::lock_guard g(m_);
    if (in_flight_ > 0) --in_flight_;
    return next_locked();
  }

  // The sending thread is done with its frame: the next one it sends, or
  // nothing, and then it is no longer the sending thread.
  std::optional<OutgoingFrame> sent() {
    std::lock_guard g(m_);
    sending_ = false;
    return next_locked();
  }

  // A new session: no frame in flight, none held.
  void reset() {
    std::lock_guard g(m_);
    in_flight_ = 0;
    sending_ = false;
    held_.reset();
  }

  std::size_t in_flight() const {
    std::lock_guard g(m_);
    return in_flight_;
  }
  bool holding() const {
    std::lock_guard g(m_);
    return held_.has_value();
  }
  void set_hold_limit_s(double seconds) {
    std::lock_guard g(m_);
    hold_limit_s_ = seconds;
  }

 private:
  // The held frame, if it may go now; one that has waited past the limit is
  // dropped, the camera's next frame being nearer.
  std::optional<OutgoingFrame> next_locked(bool has_waited = true) {
    if (has_waited && held_ && clock_() - held_->read_s >= hold_limit_s_) held_.reset();
    if (!held_ || sending_ || in_flight_ >= places_) return std::nullopt;
    ++in_flight_;
    sending_ = true;
    std::optional<OutgoingFrame> out = std::move(held_);
    held_.reset();
    return out;
  }

  const std::size_t places_;
  double hold_limit_s_;
  const Clock clock_;
  mutable std::mutex m_;
  std::size_t in_flight_ = 0;
  bool sending_ = false;
  std::optional<OutgoingFrame> held_;
};

}  // namespace velmora
