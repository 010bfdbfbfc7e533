// The voice workers on real PortAudio, recording from and playing into ALSA
// devices that a temporary home defines: a microphone, the cable, a
// capture-only device and a default device, each behind a named pipe. No
// sound card is needed, and nothing waits on time: the tests wait for what
// the devices have played and what the voice service has received.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "devices/audio_devices.h"
#include "engine/audio_pipes.h"
#include "engine/voice_home.h"
#include "engine/live_controls.h"
#include "engine/voice_relay.h"
#include "engine/media_services.h"
#include "engine/pcm.h"
#include "engine/ws_stream.h"
#include "support/fake_media.h"
#include "support/test_ca.h"
#include "support/test_media_service.h"

namespace velmora {
namespace {

using test::kBlock;
using test::kCable;
using test::kLineIn;
using test::kMic;
using test::VoiceHome;

using namespace std::chrono_literals;
using Samples = std::vector<float>;

// A block of a tone whose root mean square is `rms`: 400 Hz repeats every 40
// samples, so the block holds whole periods.
Samples tone(double rms, double hz = 400) {
  Samples out(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i)
    out[i] = static_cast<float>(rms * std::numbers::sqrt2 * std::sin(2 * std::numbers::pi * hz * i / 16000.0));
  return out;
}

// What a player played after the silent margin it starts with.
Samples after_margin(const Samples& played) {
  const std::size_t margin = playout_margin_samples(16000);
  if (played.size() < margin) {
    ADD_FAILURE() << "shorter than the margin: " << played.size() << " samples";
    return {};
  }
  EXPECT_TRUE(std::all_of(played.begin(), played.begin() + static_cast<std::ptrdiff_t>(margin),
                          [](float x) { return x == 0.0f; }))
      << "the player starts with silence";
  return Samples(played.begin() + static_cast<std::ptrdiff_t>(margin), played.end());
}
const std::size_t kMargin = playout_margin_samples(16000);

Samples joined(std::initializer_list<Samples> parts) {
  Samples out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Samples first(const Samples& s, std::size_t n) { return Samples(s.begin(), s.begin() + std::min(n, s.size())); }

std::size_t count_of(const Samples& s, float value) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), value)); }

// The test service's voice transformation: every sample halved.
test::Bytes halved(const test::Bytes& pcm16) {
  test::Bytes out(pcm16.size());
  for (std::size_t i = 0; i + 1 < pcm16.size(); i += 2) {
    auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm16[i] | (pcm16[i + 1] << 8)));
    auto h = static_cast<std::uint16_t>(static_cast<std::int16_t>(v / 2));
    out[i] = static_cast<std::uint8_t>(h & 0xff);
    out[i + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  return out;
}

// What the cable plays for a block that went through the halving service.
Samples through_halving(const Samples& block) { return decode_pcm16(halved(encode_pcm16(block))); }

class VoiceOnDevices : public testing::Test {
 protected:
  using Worker = void (VoiceRelay::*)();

  // HOME must name the temporary home before PortAudio starts, and
  // PortAudio starts once per process.
  static void SetUpTestSuite() { home_ = new test::PortAudioHome<VoiceHome>(); }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(home_->audio_started()) << home_->audio_error();
    home_->reset();
    auto devices = portaudio_devices();
    ASSERT_TRUE(devices) << devices.error();
    for (const auto& d : *devices) {
      if (d.name == kCable) cable_index_ = d.index;
      if (d.name == kLineIn) line_in_index_ = d.index;
    }
    ASSERT_TRUE(cable_index_ && line_in_index_) << "PortAudio does not list the home's devices";
    mic_name_ = kMic;
    cable_ = cable_index_;
  }
  void TearDown() override { stop_workers(); }

  // The relay of the session about to start, built from the fixture's choices.
  VoiceRelay& relay() {
    if (!relay_) {
      relay_ = std::make_shared<VoiceRelay>(
          VoiceRelay::Wiring{mic_name_, stream_, cable_, kVoiceSampleRate, controls_.voice(), figures_},
          WorkerContext(*stop_, [this](const std::string& m) {
            std::lock_guard g(said_m_);
            said_.push_back(m);
          }));
    }
    return *relay_;
  }
  void start(std::initializer_list<Worker> workers) {
    auto r = (relay(), relay_);
    for (auto w : workers) {
      auto& slot = w == &VoiceRelay::_a_cap ? capture_ : others_.emplace_back();
      slot = std::jthread([r, w] { ((*r).*w)(); });
    }
  }
  std::vector<std::string> said() {
    std::lock_guard g(said_m_);
    return said_;
  }
  // Ends the workers as a stop does and waits for them. The players and the
  // receiver go first; then a capture waiting for the microphone is given
  // one more block, which no player is left to play.
  void stop_workers() {
    stop_->set();
    if (stream_) stream_->close();
    others_.clear();
    if (capture_.joinable()) {
      home_->mic().give(Samples(kBlock));
      home_->default_mic().give(Samples(kBlock));
      capture_.join();
    }
    // As the next session's media start does.
    controls_.voice().cable_buffer().limpa();
    controls_.voice().monitor_buffer().limpa();
    relay_.reset();
    stop_ = std::make_unique<Event>();
  }

  void through(test::TestMediaService& service) {
    StreamOptions options;
    options.ca_file = test::TestCa::shared().ca_file();
    auto stream = open_stream(stream_url(service.base_url()), options);
    ASSERT_TRUE(stream) << stream.error();
    stream_ = *stream;
  }

  test::MicPipe& mic() { return home_->mic(); }
  test::SpeakerPipe& cable() { return home_->cable(); }
  test::SpeakerPipe& speaker() { return home_->speaker(); }

  static inline test::PortAudioHome<VoiceHome>* home_ = nullptr;

  LiveControls controls_;
  RelayFigures figures_;
  std::string mic_name_;
  std::shared_ptr<MediaStream> stream_;  // null: straight through
  std::optional<int> cable_;
  std::optional<int> cable_index_, line_in_index_;
  std::unique_ptr<Event> stop_ = std::make_unique<Event>();
  std::mutex said_m_;
  std::vector<std::string> said_;
  std::shared_ptr<VoiceRelay> relay_;
  std::vector<std::jthread> others_;
  std::jthread capture_;
};

const Samples kLoud = tone(0.3);
const Samples kJustAbove = tone(0.01201);
const Samples kJustBelow = tone(0.01199);
const Samples kSilence = Samples(kBlock);

TEST_F(VoiceOnDevices, StraightThroughTheGatedMicrophoneReachesTheCableAfterTheVoiceDelay) {
  ASSERT_TRUE(controls_.sync(0, 250));
  figures_.add_voice_round_trip(0.33);
  start({&VoiceRelay::_a_play, &VoiceRelay::_a_cap});
  const double given_s = now_s();
  for (const auto& block : {kLoud, kJustAbove, kJustBelow, kLoud}) mic().give(block);
  ASSERT_TRUE(cable().wait_samples(kMargin + 3 * kBlock));
  EXPECT_EQ(first(after_margin(cable().samples()), 3 * kBlock), joined({kLoud, kJustAbove, kSilence}))
      << "just above the gate passes unchanged, just below becomes silence";
  ASSERT_TRUE(cable().first_arrival_s());
  EXPECT_GE(*cable().first_arrival_s() - given_s, 0.25) << "nothing reaches the cable before the voice delay";
  EXPECT_DOUBLE_EQ(figures_.lat_a_ms(), 33.0) << "no round trip, so the last session's latency stays";
}

TEST_F(VoiceOnDevices, ThroughTheVoiceServiceTheCablePlaysItsAnswersAfterTheVoiceDelay) {
  test::TestMediaService service;
  service.answer_with([](const test::Bytes& m) { return test::StreamAnswer::with(halved(m)); });
  through(service);
  ASSERT_TRUE(controls_.sync(0, 250));
  relay().pending().push(now_s() - 100);  // left over before the capture starts
  start({&VoiceRelay::_a_play, &VoiceRelay::_a_recv, &VoiceRelay::_a_cap});
  const double given_s = now_s();
  for (const auto& block : {kLoud, kJustAbove, kJustBelow, kLoud}) mic().give(block);

  ASSERT_TRUE(service.wait_received(3));
  auto received = service.received();
  for (const auto& m : received) EXPECT_EQ(m.size(), 16000u) << "half a second of 16-bit samples";
  EXPECT_EQ(received[0], encode_pcm16(kLoud));
  EXPECT_EQ(received[1], encode_pcm16(kJustAbove)) << "just above the gate passes unchanged";
  EXPECT_EQ(received[2], test::Bytes(16000, 0)) << "a block below the gate is sent as silence";

  ASSERT_TRUE(cable().wait_samples(kMargin + 3 * kBlock));
  EXPECT_EQ(first(after_margin(cable().samples()), 3 * kBlock),
            joined({through_halving(kLoud), through_halving(kJustAbove), kSilence}));
  ASSERT_TRUE(cable().first_arrival_s());
  EXPECT_GE(*cable().first_arrival_s() - given_s, 0.25);
  EXPECT_GT(figures_.lat_a_ms(), 0.0) << "the round trip is timed";
  // Paired with the earlier session's send time, the first answer alone
  // would have made it more than 8,000 ms.
  EXPECT_LT(figures_.lat_a_ms(), 5000.0) << "the capture starts from an empty queue of send times";
  stop_workers();  // while the service is still there
}

TEST_F(VoiceOnDevices, TheMonitorPlaysTheSameChunksOnTheDefaultOutputOnlyWhileOn) {
  start({&VoiceRelay::_a_play, &VoiceRelay::_mon_play, &VoiceRelay::_a_cap});
  const Samples a1 = tone(0.1), a2 = tone(0.15), b1 = tone(0.2), b2 = tone(0.25), c1 = tone(0.3), c2 = tone(0.35);
  // Each wait sees a chunk whole only once the next one is being played:
  // a stream holds back the end of what it was last given.
  mic().give(a1);
  mic().give(a2);
  ASSERT_TRUE(cable().wait_samples(kBlock));
  controls_.set_monitor(true);
  mic().give(b1);
  mic().give(b2);
  ASSERT_TRUE(speaker().wait_samples(kBlock));
  controls_.set_monitor(false);
  mic().give(c1);
  mic().give(c2);
  ASSERT_TRUE(cable().wait_samples(kMargin + 5 * kBlock));
  stop_workers();
  EXPECT_EQ(after_margin(cable().samples()), joined({a1, a2, b1, b2, c1, c2}));
  EXPECT_EQ(after_margin(speaker().samples()), joined({b1, b2}));
}

TEST_F(VoiceOnDevices, WithoutACableBothPlayersUseTheDefaultOutput) {
  // Two streams play into one device, so their samples may interleave: the
  // blocks are constant, and the test counts. The last block only pushes the
  // two before it out whole.
  const Samples voice(kBlock, 0.25f), next(kBlock, 0.5f), last(kBlock, 0.75f);
  for (bool monitor : {false, true}) {
    SCOPED_TRACE(monitor ? "monitor on" : "monitor off");
    home_->reset();
    cable_ = std::nullopt;
    controls_.set_monitor(monitor);
    const std::size_t copies = monitor ? 2 : 1;
    start({&VoiceRelay::_a_play, &VoiceRelay::_mon_play, &VoiceRelay::_a_cap});
    for (const auto& block : {voice, next, last}) mic().give(block);
    ASSERT_TRUE(speaker().wait_played([&](const Samples& played) {
      return count_of(played, 0.25f) >= copies * kBlock && count_of(played, 0.5f) >= copies * kBlock;
    }));
    if (!monitor) {
      EXPECT_EQ(controls_.voice().monitor_buffer().size(), 0u) << "nothing waits for the monitor while it is off";
    }
    stop_workers();
    auto played = speaker().samples();
    EXPECT_EQ(count_of(played, 0.25f), copies * kBlock);
    EXPECT_EQ(count_of(played, 0.5f), copies * kBlock);
    EXPECT_TRUE(cable().samples().empty());
  }
}

TEST_F(VoiceOnDevices, AMicrophoneNameThatMatchesNoInputRecordsFromTheDefaultInput) {
  for (const char* name : {"", "Microfone que não existe", "MICROFONE USB"}) {
    SCOPED_TRACE(std::string("\"") + name + "\"");
    home_->reset();
    mic_name_ = name;
    start({&VoiceRelay::_a_play, &VoiceRelay::_a_cap});
    home_->default_mic().give(kLoud);
    home_->default_mic().give(kJustAbove);
    ASSERT_TRUE(cable().wait_samples(kMargin + kBlock));
    EXPECT_EQ(first(after_margin(cable().samples()), kBlock), kLoud);
    stop_workers();
  }
}

TEST_F(VoiceOnDevices, AWorkerThatFailsSaysWhy) {
  auto failing = std::make_shared<test::FakeStream>();
  failing->fail_sends();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Worker worker;
    std::string msg_start;
  };
  const Case cases[] = {
      {"a cable that cannot play", [&] { cable_ = line_in_index_; }, &VoiceRelay::_a_play,
       "voz interrompida: formato de áudio não aceito pelo dispositivo (PortAudio: "},
      {"a device that is gone", [&] { cable_ = 9999; }, &VoiceRelay::_a_play,
       "voz interrompida: dispositivo de áudio ausente (PortAudio: o dispositivo 9999 não existe)"},
      {"a send that fails",
       [&] {
         stream_ = failing;
         mic().give(kLoud);
       },
       &VoiceRelay::_a_cap, "voz interrompida: envio falhou"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cable_ = cable_index_;
    stream_ = nullptr;
    relay_.reset();
    {
      std::lock_guard g(said_m_);
      said_.clear();
    }
    c.arrange();
    (relay().*c.worker)();  // a failing worker returns by itself
    auto messages = said();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind(c.msg_start, 0), 0u) << messages[0];
  }
  stream_ = nullptr;
}

TEST_F(VoiceOnDevices, AStopEndsEveryWorkerWithoutAMessage) {
  test::TestMediaService service;
  through(service);
  start({&VoiceRelay::_a_play, &VoiceRelay::_mon_play, &VoiceRelay::_a_recv, &VoiceRelay::_a_cap});
  mic().give(kLoud);
  ASSERT_TRUE(service.wait_received(1));
  stop_workers();
  EXPECT_TRUE(said().empty()) << "a stop is no failure";
}

TEST_F(VoiceOnDevices, WorkersEndWithTheirOwnSessionsStop) {
  start({&VoiceRelay::_a_play, &VoiceRelay::_mon_play, &VoiceRelay::_a_cap});
  mic().give(kLoud);
  ASSERT_TRUE(cable().wait_samples(kMargin + 1));
  stop_->set();
  others_.clear();
  mic().give(kLoud);
  capture_.join();
}

}  // namespace
}  // namespace velmora
