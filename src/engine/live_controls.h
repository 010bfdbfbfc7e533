#pragma once
// The live controls and the buffers they act on: the video delay buffer on
// its way to the virtual camera, the voice buffers on their way to the cable
// and the monitor, the two delays and the monitor switch. They outlive a
// session: delays set while idle are in force when the next one goes live.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/json.h"
#include "common/result.h"
#include "engine/delay_buffer.h"

namespace velmora {

// Where a moment of the picture or of the voice has been on its way through
// the program, by the engine's clock; 0 where it has not been (a picture the
// control panel posted was never captured here, a voice that goes straight
// through never went to the service).
struct FrameTimes {
  double captured_s = 0;
  double sent_s = 0;
  double answered_s = 0;
  double decoded_s = 0;  // in the video buffer from then on
};
struct VideoFrame {
  cv::Mat picture;
  FrameTimes times;
};

struct VoiceTimes {
  double captured_s = 0;  // the block's first sample
  double sent_s = 0;
  double answered_s = 0;  // in the voice buffer from then on
};
// A run of mono float samples; never changed once it is in a buffer, so the
// voice and monitor buffers can share one.
struct VoiceBlock {
  std::vector<float> samples;
  VoiceTimes times;
};
using AudioChunk = std::shared_ptr<const VoiceBlock>;
inline AudioChunk make_chunk(std::vector<float> samples, VoiceTimes times = {}) {
  return std::make_shared<const VoiceBlock>(VoiceBlock{std::move(samples), times});
}

inline constexpr std::size_t kVideoBufferFrames = 90;
// The longest delay automatic sync sets, as the panel's sliders go.
inline constexpr std::int64_t kMaxSyncDelayMs = 1000;
// One frame interval of the virtual camera's 30 frames a second.
inline constexpr double kFrameIntervalMs = 1000.0 / 30;
inline constexpr std::size_t kVoiceBufferChunks = 300;

// Where the voice goes once it is ready: the cable's buffer, and the
// monitor's too while the monitor is on.
class VoiceOutput {
 public:
  // The output path of one chunk.
  void _saida_audio(AudioChunk pcm);

  DelayBuffer<AudioChunk>& cable_buffer() { return buf_a_; }
  DelayBuffer<AudioChunk>& monitor_buffer() { return mon_buf_; }
  bool monitor_on() const { return monitor_.load(); }
  // Off empties what waits for the speakers.
  void set_monitor(bool on);
  void set_delay_s(double s);

 private:
  DelayBuffer<AudioChunk> buf_a_{kVoiceBufferChunks};
  DelayBuffer<AudioChunk> mon_buf_{kVoiceBufferChunks};
  std::atomic<bool> monitor_{false};
};

class LiveControls {
 public:
  // Video and voice delays in whole milliseconds; both are converted before
  // either is stored, so a refused value changes nothing.
  // A video delay other than the one in force switches automatic sync off:
  // the user has taken the delay in hand.
  Result<Json> sync(const Json& video, const Json& voz);
  Json set_monitor(const Json& on);
  // Automatic sync of picture and voice, on or off; it stays as set from
  // one session to the next.
  Json set_sync_auto(const Json& on);
  bool sync_auto() const { return sync_auto_.load(); }
  // While automatic sync is on: moves the video delay `dt_s` seconds' worth
  // toward `target_ms` (within 0 and the longest delay), never faster than
  // one frame interval a second, so the picture does not jump.
  void steer_video_delay(double target_ms, double dt_s);

  // A session's own video delay (its persona's), in force until the next sync.
  void set_video_delay_ms(std::int64_t ms);
  // The video delay as last set, given to the video buffer again: a session
  // starts with the delay in force, whatever happened to the buffer since.
  void apply_video_delay();
  std::int64_t video_delay_ms() const { return extra_v_.load(); }
  std::int64_t voice_delay_ms() const { return extra_a_.load(); }

  DelayBuffer<VideoFrame>& video_buffer() { return buf_v_; }
  VoiceOutput& voice() { return voice_; }

 private:
  DelayBuffer<VideoFrame> buf_v_{kVideoBufferFrames};
  VoiceOutput voice_;
  // Held to change the video delay, which a request and the steering both do.
  std::mutex video_delay_m_;
  std::atomic<std::int64_t> extra_v_{0};
  std::atomic<std::int64_t> extra_a_{0};
  std::atomic<bool> sync_auto_{false};
};

}  // namespace velmora
