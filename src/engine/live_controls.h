#pragma once
// The live controls and the buffers they act on: the video delay buffer on
// its way to the virtual camera, the voice buffers on their way to the cable
// and the monitor, the two delays and the monitor switch. They outlive a
// session: delays set while idle are in force when the next one goes live.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/json.h"
#include "common/result.h"
#include "engine/delay_buffer.h"

namespace velmora {

// A run of mono float samples; never changed once it is in a buffer, so the
// voice and monitor buffers can share one.
using AudioChunk = std::shared_ptr<const std::vector<float>>;

inline constexpr std::size_t kVideoBufferFrames = 90;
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
  Result<Json> sync(const Json& video, const Json& voz);
  Json set_monitor(const Json& on);

  // A session's own video delay (its persona's), in force until the next sync.
  void set_video_delay_ms(std::int64_t ms);
  // The video delay as last set, given to the video buffer again: a session
  // starts with the delay in force, whatever happened to the buffer since.
  void apply_video_delay();
  std::int64_t video_delay_ms() const { return extra_v_.load(); }
  std::int64_t voice_delay_ms() const { return extra_a_.load(); }

  DelayBuffer<cv::Mat>& video_buffer() { return buf_v_; }
  VoiceOutput& voice() { return voice_; }

 private:
  DelayBuffer<cv::Mat> buf_v_{kVideoBufferFrames};
  VoiceOutput voice_;
  std::atomic<std::int64_t> extra_v_{0};
  std::atomic<std::int64_t> extra_a_{0};
};

}  // namespace velmora
