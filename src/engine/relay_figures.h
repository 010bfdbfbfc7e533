#pragma once
// The figures the relays keep for the control panel: frames handed to the
// virtual camera per second, the smoothed round trips through the media
// services, and the preview of the last frame played. They outlive a session:
// after a stop they still show the last session's figures.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora {

using JpegBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One more round-trip sample of `sample_s` seconds folded into the running
// average `prev_ms`, in milliseconds.
inline double smoothed_latency_ms(double prev_ms, double sample_s) { return prev_ms * 0.9 + sample_s * 1000.0 * 0.1; }

// Frames handed over per second, over the last two seconds: 0 once two
// seconds have passed without a frame, never a figure from before a stall.
class FrameRate {
 public:
  static constexpr double kWindowS = 2.0;
  void on_frame(double now_s) {
    times_.push_back(now_s);
    forget_before(now_s - kWindowS);
  }
  int per_second(double now_s) {
    forget_before(now_s - kWindowS);
    return static_cast<int>(std::lround(static_cast<double>(times_.size()) / kWindowS));
  }
  void clear() { times_.clear(); }

 private:
  void forget_before(double t) {
    while (!times_.empty() && times_.front() <= t) times_.pop_front();
  }
  std::deque<double> times_;
};

// Latencies as the status gives them: the nearest whole millisecond, halves
// to the even one.
inline std::int64_t whole_ms(double ms) { return static_cast<std::int64_t>(std::nearbyint(ms)); }

class RelayFigures {
 public:
  // While a session is live, the rate at `now_s`; after it, the last
  // session's rate as it was when the session stopped.
  int fps(double now_s) const {
    std::lock_guard g(m_);
    return frozen_fps_ ? *frozen_fps_ : rate_.per_second(now_s);
  }
  double lat_v_ms() const { return lat_v_.load(); }
  double lat_a_ms() const { return lat_a_.load(); }
  JpegBytes preview() const {
    std::lock_guard g(m_);
    return preview_;
  }

  void on_frame(double now_s) {
    std::lock_guard g(m_);
    rate_.on_frame(now_s);
  }
  // A session ends: its figures stay as they are now.
  void freeze(double now_s) {
    std::lock_guard g(m_);
    if (!frozen_fps_) frozen_fps_ = rate_.per_second(now_s);
  }
  // A session starts: every figure from 0.
  void reset() {
    {
      std::lock_guard g(m_);
      rate_.clear();
      frozen_fps_.reset();
    }
    lat_v_ = 0.0;
    lat_a_ = 0.0;
  }
  void add_video_round_trip(double s) { lat_v_ = smoothed_latency_ms(lat_v_.load(), s); }
  void add_voice_round_trip(double s) { lat_a_ = smoothed_latency_ms(lat_a_.load(), s); }
  // The preview is replaced whole, never changed: a reader keeps the picture it took.
  void set_preview(JpegBytes jpg) {
    std::lock_guard g(m_);
    preview_.swap(jpg);
  }

 private:
  std::atomic<double> lat_v_{0.0};
  std::atomic<double> lat_a_{0.0};
  mutable std::mutex m_;
  mutable FrameRate rate_;
  std::optional<int> frozen_fps_ = 0;  // nothing has played yet
  JpegBytes preview_;
};

}  // namespace velmora
