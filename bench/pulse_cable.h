#pragma once
// The paced cable of the voice benchmarks: a PulseAudio server of the run's
// own with a null sink as the cable, reached through ALSA's pulse plugin as a
// Linux user's cable is; the microphone an ALSA device reading a pipe; and
// the recording of the cable's monitor, with what is found in it (clicks,
// gaps in the tone).

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "devices/audio_devices.h"
#include "devices/audio_stream.h"
#include "engine/audio_pipes.h"
#include "engine/voice_relay.h"
#include "support/audio_home.h"
#include "support/process.h"

namespace velmora::bench {

inline constexpr int kRate = kVoiceSampleRate;
inline constexpr int kPiece = 160;  // 10 ms: the recorder's step
inline constexpr double kBlockS = 0.5;
inline constexpr std::size_t kBlock = kBlockSamples;
inline constexpr float kTone = 0.2f;
inline constexpr float kClick = 0.9f;
inline constexpr const char* kMic = "Microfone (bench)";
inline constexpr const char* kCable = "CABLE Input (bench)";
inline constexpr const char* kCableMonitor = "bench cable monitor";

inline constexpr auto kPulseStartWait = std::chrono::seconds(10);
inline constexpr auto kPulseEndWait = std::chrono::seconds(10);
inline constexpr auto kPulseStartPoll = std::chrono::milliseconds(20);

// A home with a PulseAudio server for this run alone, and the ALSA devices:
// the microphone on a pipe, the cable and its monitor on the server.
class PulseHome : public test::AudioHome {
 public:
  PulseHome() : AudioHome("bench-voice-home"), mic_(dir() / "mic.pipe") {
    const auto& home = dir().path();
    std::string socket = (home / "native").string();
    dir().write("bench.pa", "load-module module-native-protocol-unix socket=" + socket + " auth-anonymous=1\n"
                            "load-module module-null-sink sink_name=cable rate=16000 channels=1\n");
    auto env = test::base_environment();
    env["HOME"] = home.string();
    env["XDG_RUNTIME_DIR"] = home.string();
    env["PULSE_RUNTIME_PATH"] = home.string();
    // Should the benchmark die without stopping it, the server ends itself
    // two minutes after its last client went; no pause of a run is as long.
    server_.emplace("/usr/bin/pulseaudio",
                    std::vector<std::string>{"-n", "-F", (home / "bench.pa").string(), "--daemonize=no",
                                             "--exit-idle-time=120", "--use-pid-file=no", "--log-target=stderr"},
                    env);
    // The server has no word for "ready": its socket appearing is that.
    for (auto until = std::chrono::steady_clock::now() + kPulseStartWait;
         !std::filesystem::exists(socket) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(kPulseStartPoll);
    if (!std::filesystem::exists(socket)) throw std::runtime_error("pulseaudio did not start");
    auto on_server = [&](const char* name, const char* pulse_device) {
      return std::string("pcm.\"") + name + "\" { type pulse device \"" + pulse_device + "\" server \"unix:" + socket +
             "\" }\n";
    };
    write_asoundrc(std::string("pcm.\"") + kMic + "\" " + test::alsa_recorder(home / "mic.pipe") + "\n" +
                   on_server(kCable, "cable") + on_server(kCableMonitor, "cable.monitor") +
                   "pcm.!default { type null }\n");
  }
  ~PulseHome() {
    server_->signal(SIGTERM);
    server_->wait(kPulseEndWait);
  }
  const test::MicPipe& mic() const { return mic_; }

 private:
  test::MicPipe mic_;
  std::optional<test::Process> server_;
};

// What the recorder heard, and when each piece of it was read.
struct Recording {
  std::vector<float> samples;
  std::vector<double> read_s;  // one a piece
  // When sample i was heard. A piece is read no earlier than it was heard, and
  // pieces read together (the server hands them over several at once) were
  // heard a piece's time apart: each piece gets the latest time both allow.
  std::vector<double> heard_s() const {
    std::vector<double> t(read_s.size());
    for (std::size_t j = t.size(); j-- > 0;)
      t[j] = j + 1 < t.size() ? std::min(read_s[j], t[j + 1] - static_cast<double>(kPiece) / kRate) : read_s[j];
    return t;
  }
};

// Each sample's time from its piece's.
inline double time_of(const std::vector<double>& piece_s, std::size_t i) {
  return piece_s[i / kPiece] - static_cast<double>(kPiece - 1 - i % kPiece) / kRate;
}

inline void record(int device, const std::atomic<bool>& done, Recording& into) {
  auto in = AudioInput::open(device, kRate, kPiece);
  if (!in) throw std::runtime_error("recorder: " + in.error());
  std::vector<float> piece(kPiece);
  while (!done.load()) {
    if (!(*in)->read(piece)) break;
    into.read_s.push_back(now_s());
    into.samples.insert(into.samples.end(), piece.begin(), piece.end());
  }
}

// Where each click starts: a sample above the tone after a quiet while.
inline std::vector<std::size_t> clicks(const std::vector<float>& s) {
  std::vector<std::size_t> at;
  const std::size_t quiet = kRate * 4 / 10;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (std::abs(s[i]) > (kTone + kClick) / 2 && (at.empty() || i - at.back() > quiet)) at.push_back(i);
  return at;
}

// Gaps in the tone between its first and last sound: runs of 10 ms pieces
// with nothing in them.
inline int gaps(const std::vector<float>& s) {
  std::vector<bool> loud;
  for (std::size_t i = 0; i + kPiece <= s.size(); i += kPiece) {
    float peak = 0;
    for (std::size_t j = i; j < i + kPiece; ++j) peak = std::max(peak, std::abs(s[j]));
    loud.push_back(peak > kTone / 4);
  }
  auto first = std::find(loud.begin(), loud.end(), true);
  auto last = std::find(loud.rbegin(), loud.rend(), true).base();
  int runs = 0;
  for (auto it = first; it < last; ++it)
    if (!*it && *(it - 1)) ++runs;
  return runs;
}

inline int device_named(const char* name, bool input) {
  auto devices = portaudio_devices();
  if (!devices) throw std::runtime_error(devices.error());
  for (const auto& d : *devices)
    if (d.name == name && (input ? d.input_capable() : d.output_capable())) return d.index;
  throw std::runtime_error(std::string("no audio device ") + name);
}

// The microphone's tone at sample `s`, under the clicks.
inline float tone(std::size_t s) {
  return kTone * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(s) / kRate));
}

// Where block k's click is, in samples from its start; only even blocks have one.
inline std::size_t click_offset(std::size_t k) { return 400 + (k / 2 * 1370) % (kBlock - 800); }

// Hands over block after block, each when a real microphone would have
// finished it, and notes those times.
inline void feed(std::size_t blocks, std::vector<double>& finished_s, const std::function<void(const std::vector<float>&)>& give) {
  std::vector<float> block(kBlock);
  auto due = std::chrono::steady_clock::now();
  std::size_t s = 0;
  for (std::size_t k = 0; k < blocks; ++k) {
    for (std::size_t i = 0; i < kBlock; ++i, ++s) {
      bool click = k % 2 == 0 && i >= click_offset(k) && i < click_offset(k) + 80;  // 5 ms
      block[i] = click ? kClick : tone(s);
    }
    due += std::chrono::milliseconds(500);
    std::this_thread::sleep_until(due);
    finished_s.push_back(now_s());
    give(block);
  }
}

// For each clicked block whose click was heard, the time from the block's
// end to its first sample at the cable.
inline std::vector<double> latencies_ms(const Recording& heard, const std::vector<double>& finished_s) {
  auto piece_s = heard.heard_s();
  std::vector<double> click_s;
  for (std::size_t c : clicks(heard.samples)) click_s.push_back(time_of(piece_s, c));
  std::vector<double> out;
  for (std::size_t k = 0; k < finished_s.size(); k += 2) {
    double expected = finished_s[k] + static_cast<double>(click_offset(k)) / kRate;
    auto first = std::lower_bound(click_s.begin(), click_s.end(), expected - 0.05);
    if (first != click_s.end() && *first < expected + 0.55) out.push_back((*first - expected) * 1000.0);
  }
  return out;
}

}  // namespace velmora::bench
