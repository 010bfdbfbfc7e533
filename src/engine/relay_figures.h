#pragma once
// The figures the relays keep for the control panel: frames handed to the
// virtual camera per second, the smoothed round trips through the media
// services, each path's latency stage by stage, and the preview of the last
// frame played. They outlive a session: after a stop they still show the
// last session's rate and round trips.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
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

// The stages of each path, in the order of their way, the total last.
inline constexpr std::array<std::string_view, 6> kVideoStages{"captura", "servico", "decodificacao",
                                                              "atraso", "saida", "total"};
inline constexpr std::array<std::string_view, 5> kVoiceStages{"bloco", "servico", "atraso", "saida", "total"};
enum VideoStage : std::size_t { v_captura, v_servico, v_decodificacao, v_atraso, v_saida, v_total };
enum VoiceStage : std::size_t { a_bloco, a_servico, a_atraso, a_saida, a_total };

// One path's stage latencies of the last few seconds: each stage's median.
template <std::size_t N>
class StageSamples {
 public:
  using Sample = std::array<double, N>;  // milliseconds
  using Medians = std::array<std::int64_t, N>;  // whole milliseconds, 0 for a stage not measured
  static constexpr double kWindowS = 5.0;
  // Beyond this many samples in the window the oldest go: a bound on memory
  // whatever the rate.
  static constexpr std::size_t kMaxSamples = 1000;

  void add(double now_s, const Sample& ms) {
    samples_.emplace_back(now_s, ms);
    forget_before(now_s - kWindowS);
    while (samples_.size() > kMaxSamples) samples_.pop_front();
  }
  // Whole milliseconds, 0 for each stage when nothing went this way lately.
  Medians medians(double now_s) {
    forget_before(now_s - kWindowS);
    std::array<std::int64_t, N> out{};
    if (samples_.empty()) return out;
    std::vector<double> v(samples_.size());
    for (std::size_t i = 0; i < N; ++i) {
      std::transform(samples_.begin(), samples_.end(), v.begin(), [i](const auto& s) { return s.second[i]; });
      std::sort(v.begin(), v.end());
      const std::size_t mid = v.size() / 2;
      const double m = v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
      out[i] = static_cast<std::int64_t>(std::nearbyint(m));
    }
    return out;
  }
  void clear() { samples_.clear(); }

 private:
  void forget_before(double t) {
    while (!samples_.empty() && samples_.front().first <= t) samples_.pop_front();
  }
  std::deque<std::pair<double, Sample>> samples_;
};
using VideoStages = StageSamples<kVideoStages.size()>;
using VoiceStages = StageSamples<kVoiceStages.size()>;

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
  // One frame at the virtual camera, or one chunk at the cable, stage by stage.
  void add_video_stages(double now_s, const VideoStages::Sample& ms) {
    std::lock_guard g(m_);
    video_stages_.add(now_s, ms);
  }
  void add_voice_stages(double now_s, const VoiceStages::Sample& ms) {
    std::lock_guard g(m_);
    voice_stages_.add(now_s, ms);
  }
  VideoStages::Medians video_stages(double now_s) const {
    std::lock_guard g(m_);
    return video_stages_.medians(now_s);
  }
  VoiceStages::Medians voice_stages(double now_s) const {
    std::lock_guard g(m_);
    return voice_stages_.medians(now_s);
  }

  // A session starts: every figure from 0.
  void reset() {
    {
      std::lock_guard g(m_);
      rate_.clear();
      frozen_fps_.reset();
      video_stages_.clear();
      voice_stages_.clear();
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
  mutable VideoStages video_stages_;
  mutable VoiceStages voice_stages_;
  std::optional<int> frozen_fps_ = 0;  // nothing has played yet
  JpegBytes preview_;
};

}  // namespace velmora
