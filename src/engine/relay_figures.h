#pragma once
// The figures the relays keep for the control panel: frames handed to the
// virtual camera per second, the smoothed round trips through the media
// services, and the preview of the last frame played. They outlive a session:
// after a stop they still show the last session's figures.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora {

using JpegBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One more round-trip sample of `sample_s` seconds folded into the running
// average `prev_ms`, in milliseconds.
inline double smoothed_latency_ms(double prev_ms, double sample_s) { return prev_ms * 0.9 + sample_s * 1000.0 * 0.1; }

// Counts frames over windows of at least a second: the window closes at the
// first frame that comes a second or more after it opened, that frame counted.
class FrameCounter {
 public:
  explicit FrameCounter(double now_s) : window_start_s_(now_s) {}
  // Counts one frame; the window's count when this frame closed it.
  std::optional<int> on_frame(double now_s) {
    ++count_;
    if (now_s - window_start_s_ < kWindowS) return std::nullopt;
    int n = count_;
    count_ = 0;
    window_start_s_ = now_s;
    return n;
  }

 private:
  static constexpr double kWindowS = 1.0;
  double window_start_s_;
  int count_ = 0;
};

// Latencies as the status gives them: the nearest whole millisecond, halves
// to the even one.
inline std::int64_t whole_ms(double ms) { return static_cast<std::int64_t>(std::nearbyint(ms)); }

class RelayFigures {
 public:
  int fps() const { return fps_.load(); }
  double lat_v_ms() const { return lat_v_.load(); }
  double lat_a_ms() const { return lat_a_.load(); }
  JpegBytes preview() const {
    std::lock_guard g(m_);
    return preview_;
  }

  void set_fps(int n) { fps_ = n; }
  void add_video_round_trip(double s) { lat_v_ = smoothed_latency_ms(lat_v_.load(), s); }
  void add_voice_round_trip(double s) { lat_a_ = smoothed_latency_ms(lat_a_.load(), s); }
  // The preview is replaced whole, never changed: a reader keeps the picture it took.
  void set_preview(JpegBytes jpg) {
    std::lock_guard g(m_);
    preview_.swap(jpg);
  }

 private:
  std::atomic<int> fps_{0};
  std::atomic<double> lat_v_{0.0};
  std::atomic<double> lat_a_{0.0};
  mutable std::mutex m_;
  JpegBytes preview_;
};

}  // namespace velmora
