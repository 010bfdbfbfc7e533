// The voice receiver and the output path over an in-memory stream: how the
// service's answers pair with the blocks sent, what they play, and how the
// receiver ends. The workers on real audio devices are in
// voice_devices_test.cpp.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "engine/voice_relay.h"
#include "support/fake_media.h"

namespace velmora {
namespace {

std::vector<std::uint8_t> pcm(std::initializer_list<std::int16_t> samples) {
  std::vector<std::uint8_t> out;
  for (std::int16_t s : samples) {
    auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(u & 0xff));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// A voice relay alone whose voice stream is in memory, with its receiver
// running; what it would tell the user is kept in `failures`.
struct Receiver {
  explicit Receiver(std::shared_ptr<test::FakeStream> s = std::make_shared<test::FakeStream>()) : stream(std::move(s)) {}
  ~Receiver() {
    stop.set();
    if (stream) stream->close();
  }
  void start() {
    worker = std::jthread([this] { relay._a_recv(); });
  }
  // Hands the receiver these answers and waits until it has dealt with them.
  void answer(const std::vector<std::vector<std::uint8_t>>& messages) {
    for (const auto& m : messages) stream->answer(m);
    ASSERT_TRUE(stream->wait_receives(static_cast<int>(messages.size()) + 1));
  }
  std::vector<std::string> said() {
    std::lock_guard g(said_m);
    return failures;
  }

  Event stop;
  std::shared_ptr<test::FakeStream> stream;
  VoiceOutput output;
  RelayFigures figures;
  std::mutex said_m;
  std::vector<std::string> failures;
  VoiceRelay relay{VoiceRelay::Wiring{"", stream, std::nullopt, kVoiceSampleRate, output, figures, nullptr,
                                      ReconnectPolicy{std::chrono::milliseconds(500), std::chrono::seconds(60),
                                                      std::chrono::hours(1)}},
                   WorkerContext(stop, [this](const std::string& message) {
                     std::lock_guard g(said_m);
                     failures.push_back(message);
                   })};
  std::jthread worker;  // last: joined before the rest goes
};

TEST(VoiceReceiver, PairsEachAnswerWithTheOldestSendTime) {
  const auto block = pcm({1000, -1000, 1000, -1000});
  const std::vector<std::uint8_t> none;
  struct Case {
    const char* what;
    std::vector<double> sent_ago_s;  // send times queued, oldest first
    std::vector<std::vector<std::uint8_t>> answers;
    std::size_t queued_after, played;
    double lat_min_ms, lat_max_ms;  // lat_a starts at 7
  };
  const Case cases[] = {
      // The empty answer takes the 100-second-old send time, so the block's
      // answer is timed against the 0.2-second one: 7*0.9 + 200*0.1.
      {"an empty answer drops one send time", {100.0, 0.2}, {none, block}, 0, 1, 26.2, 100.0},
      {"an empty answer with none queued changes nothing", {}, {none}, 0, 0, 7.0, 7.0},
      {"an answer with none queued keeps lat_a and is still played", {}, {block}, 0, 1, 7.0, 7.0},
      {"an answer takes exactly one send time", {0.2, 0.2, 0.2}, {block}, 2, 1, 26.2, 100.0},
      {"two empty answers drop two", {0.2, 0.2, 0.2}, {none, none}, 1, 0, 7.0, 7.0},
      {"a lone byte answers its block but holds no sample", {0.2}, {{0x7f}}, 0, 0, 26.2, 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Receiver r;
    r.figures.add_voice_round_trip(0.07);  // lat_a 7
    for (double ago : c.sent_ago_s) r.relay.pending().push(now_s() - ago);
    r.start();
    r.answer(c.answers);
    EXPECT_EQ(r.relay.pending().size(), c.queued_after);
    EXPECT_EQ(r.output.cable_buffer().size(), c.played);
    EXPECT_GE(r.figures.lat_a_ms(), c.lat_min_ms);
    EXPECT_LE(r.figures.lat_a_ms(), c.lat_max_ms);
  }
}

TEST(VoiceReceiver, DecodesWholeSamplesBy32768AndDropsAnOddLastByte) {
  Receiver r;
  r.start();
  auto message = pcm({32767, -32768, 0, 16384, -1});
  message.push_back(0x40);
  r.answer({message});
  auto chunk = r.output.cable_buffer().pega();
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ((*chunk)->samples, (std::vector<float>{0.999969482421875f, -1.0f, 0.0f, 0.5f, -1.0f / 32768}));
}

TEST(VoiceReceiver, ABrokenStreamEndsTheReceiverAndSaysSo) {
  Receiver r;
  r.figures.add_voice_round_trip(0.42);
  r.start();
  ASSERT_TRUE(r.stream->wait_receives(1));
  r.stream->close();
  r.worker.join();
  EXPECT_EQ(r.said(), std::vector<std::string>{"voz interrompida: conexão fechada"});
  EXPECT_DOUBLE_EQ(r.figures.lat_a_ms(), 42.0);
}

TEST(VoiceReceiver, AStopFreesTheReceiverSilently) {
  Receiver r;
  r.start();
  ASSERT_TRUE(r.stream->wait_receives(1));
  r.stop.set();
  r.stream->close();
  r.worker.join();
  EXPECT_TRUE(r.said().empty()) << "a stop is no failure";
}

TEST(VoiceReceiver, WithoutAVoiceStreamItEndsAtOnce) {
  Receiver r(nullptr);
  r.start();
  r.worker.join();
  EXPECT_EQ(r.said(), std::vector<std::string>{"voz interrompida: sem conexão"});
}

TEST(OutputPath, TheMonitorGetsTheSameChunkOnlyWhileOn) {
  VoiceOutput out;
  out.cable_buffer().set_atraso(0.3);
  auto chunk = make_chunk({0.25f, -0.25f});

  out._saida_audio(chunk);
  EXPECT_EQ(out.cable_buffer().size(), 1u);
  EXPECT_EQ(out.monitor_buffer().size(), 0u) << "the monitor is off";

  out.set_monitor(true);
  out._saida_audio(chunk);
  EXPECT_EQ(out.cable_buffer().size(), 2u);
  ASSERT_EQ(out.monitor_buffer().size(), 1u);
  EXPECT_EQ(out.monitor_buffer().atraso(), 0.3) << "the monitor follows the voice delay";
  out.monitor_buffer().set_atraso(0);
  EXPECT_EQ(out.monitor_buffer().pega()->get(), chunk.get()) << "one chunk shared by both buffers";

  out.set_monitor(false);
  out._saida_audio(chunk);
  EXPECT_EQ(out.cable_buffer().size(), 3u);
  EXPECT_EQ(out.monitor_buffer().size(), 0u);
}

}  // namespace
}  // namespace velmora
