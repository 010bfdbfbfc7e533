/*
 * Tests the engine without a backend or real devices: the status object and its number formats,
 * the delay controls, the monitor switch and the release of media handles. Changes go in through
 * the engine or its `controls()` and `figures()`, and are then read back from `status()` and from
 * the buffers they act on. Fake handles write to a shared log so that the order of closing can be
 * compared. A last test reads the status while another thread changes what it reports.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "engine/media_stream.h"
#include "platform/virtual_camera.h"
#include "platform/webcam.h"

namespace velmora {
namespace {

// The key file lies in a directory that does not exist, so the engine starts logged out whatever
// the machine holds.
Constants test_constants() {
  Constants c;
  c.BACKEND = "https://backend.test/api";
  c.KEYFILE = "/nonexistent/.velmora_key";
  return c;
}

TEST(Status, StartsIdleWithEveryMemberInOrder) {
  Engine eng(test_constants());
  // Compares the serialised text rather than the objects, because equal objects would not prove
  // the order of the members.
  EXPECT_EQ(dump_ascii(eng.status()),
            R"({"state": "idle", "msg": "", "fps": 0, "lat_v": 0, "lat_a": 0, "credits": null, "timer": "", "mode": "gpu", )"
            R"("msg_tipo": "", "espera_s": 0, "atraso_video": 0, "atraso_voz": 0, )"
            R"("etapas": {"video": {"captura": 0, "servico": 0, "decodificacao": 0, "atraso": 0, "saida": 0, "total": 0}, )"
            R"("voz": {"bloco": 0, "servico": 0, "atraso": 0, "saida": 0, "total": 0}, "diferenca": 0}, )"
            R"("sincronia_auto": false})");
}

TEST(Status, TimerText) {
  // 3725 s is 1 h, 2 min and 5 s. Hours do not wrap into days and grow past two digits when they
  // must.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "00:00:00"}, {59, "00:00:59"}, {3725, "01:02:05"}, {359999, "99:59:59"}, {360000, "100:00:00"}};
  for (auto [s, text] : cases) EXPECT_EQ(format_timer(s), text) << s;
}

TEST(Status, LatenciesRoundHalvesToEven) {
  const std::pair<double, int> cases[] = {{0.5, 0}, {1.5, 2}, {12.5, 12}, {13.5, 14}, {12.4999, 12}, {54.2, 54}};
  for (auto [ms, whole] : cases) EXPECT_EQ(whole_ms(ms), whole) << ms;
  Engine eng(test_constants());
  // Round trips are given in seconds and shown in milliseconds. The two halves go opposite ways,
  // 12.5 down to 12 and 13.5 up to 14, which plain rounding up would not do.
  eng.figures().add_video_round_trip(0.125);  // 12.5 ms
  eng.figures().add_voice_round_trip(0.135);  // 13.5 ms
  auto s = eng.status();
  EXPECT_EQ(s["lat_v"], 12);
  EXPECT_EQ(s["lat_a"], 14);
  EXPECT_TRUE(s["lat_v"].is_number_integer());
}

TEST(Sync, SetsBothDelaysAndTheBuffers) {
  Engine eng(test_constants());
  // A number loses its fraction, so 120.9 becomes 120, and text holding a whole number is
  // accepted. The buffers take the same delays in seconds, and the voice delay goes to both the
  // cable and the monitor buffer.
  auto r = eng.sync(Json(120.9), Json("250"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json({{"ok", true}}));
  auto& c = eng.controls();
  EXPECT_EQ(c.video_delay_ms(), 120);
  EXPECT_EQ(c.voice_delay_ms(), 250);
  EXPECT_DOUBLE_EQ(c.video_buffer().atraso(), 0.12);
  EXPECT_DOUBLE_EQ(c.voice().cable_buffer().atraso(), 0.25);
  EXPECT_DOUBLE_EQ(c.voice().monitor_buffer().atraso(), 0.25);
  EXPECT_EQ(eng.status()["atraso_video"], 120) << "the status shows the delays in effect";
  EXPECT_EQ(eng.status()["atraso_voz"], 250);
}

TEST(Sync, ARefusedValueChangesNothing) {
  Engine eng(test_constants());
  ASSERT_TRUE(eng.sync(Json(40), Json(60)));
  // The first pair has a valid video delay, so both values must be checked before either is
  // stored. The text "1.5" is refused although a number with a fraction is accepted.
  for (auto [video, voz] : {std::pair{Json(500), Json("abc")}, std::pair{Json(nullptr), Json(1)},
                            std::pair{Json("1.5"), Json(1)}, std::pair{Json(1), Json::array()}}) {
    auto r = eng.sync(video, voz);
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(eng.controls().video_delay_ms(), 40);
    EXPECT_EQ(eng.controls().voice_delay_ms(), 60);
    EXPECT_DOUBLE_EQ(eng.controls().video_buffer().atraso(), 0.04);
  }
}

// Automatic sync moves the delay at most a frame interval (33 ms) per second
// of steering, within 0 and 1000 ms, and only while on; a different delay
// set by hand switches it off, the same one does not.
TEST(SyncAuto, SteersAtMostAFrameIntervalASecondUntilTheDelayIsTakenInHand) {
  LiveControls c;
  ASSERT_TRUE(c.sync(Json(100), Json(0)));
  c.steer_video_delay(600, 1.0);
  EXPECT_EQ(c.video_delay_ms(), 100) << "off: nothing moves";
  EXPECT_EQ(c.set_sync_auto(Json(true)), Json({{"ok", true}}));
  struct Step {
    double target_ms, dt_s;
    std::int64_t expected_ms;
  };
  // Each step starts where the last one ended. From 133, 0.2 s allows 6.6 ms, which moves it 6 to
  // 139; 140 is within reach and is hit exactly; half a second down allows 16.5 ms, which moves it
  // 16 to 124. Toward 5000 the time would allow far more, but the delay stops at 1000, and no time
  // means no move.
  for (auto [target, dt, expected] : {Step{600, 1.0, 133}, Step{600, 0.2, 139}, Step{140, 1.0, 140}, Step{-50, 0.5, 124},
                                      Step{5000, 100.0, 1000}, Step{0, 0.0, 1000}}) {
    c.steer_video_delay(target, dt);
    EXPECT_EQ(c.video_delay_ms(), expected) << "toward " << target << " for " << dt << " s";
    EXPECT_DOUBLE_EQ(c.video_buffer().atraso(), static_cast<double>(expected) / 1000.0);
  }
  // Changes the voice delay from 0 to 30 and repeats the video delay in force; neither counts as
  // taking the video delay in hand.
  ASSERT_TRUE(c.sync(Json(1000), Json(30)));
  EXPECT_TRUE(c.sync_auto()) << "the voice delay, and the video delay already in force";
  ASSERT_TRUE(c.sync(Json(990), Json(30)));
  EXPECT_FALSE(c.sync_auto());
  c.steer_video_delay(0, 10.0);
  EXPECT_EQ(c.video_delay_ms(), 990);
}

TEST(SetMonitor, TruthValueAndEmptyingTheMonitorBuffer) {
  Engine eng(test_constants());
  auto& voice = eng.controls().voice();
  auto chunk = make_chunk(std::vector<float>(4, 0.5f));
  // Any JSON value is accepted and judged by whether it is empty or zero: "[0]" is on because the
  // array has an element, whatever that element is.
  for (const char* on : {"true", "\"sim\"", "1", "[0]"}) {
    voice.monitor_buffer().por(chunk);
    EXPECT_EQ(eng.set_monitor(Json::parse(on)), Json({{"ok", true}}));
    EXPECT_TRUE(voice.monitor_on()) << on;
    EXPECT_EQ(voice.monitor_buffer().size(), 1u) << "switching on empties nothing";
    // Empties the buffer by hand so that the next value again starts from nothing and the size of
    // 1 stays exact.
    voice.monitor_buffer().limpa();
  }
  for (const char* off : {"null", "false", "0", "\"\"", "[]", "{}"}) {
    // Switched on directly each time, so that every value in the list has something to switch off.
    voice.set_monitor(true);
    voice.monitor_buffer().por(chunk);
    eng.set_monitor(Json::parse(off));
    EXPECT_FALSE(voice.monitor_on()) << off;
    EXPECT_EQ(voice.monitor_buffer().size(), 0u) << off;
  }
}

// Devices and streams that write what is done to them into one shared log.
struct Log {
  std::vector<std::string> lines;
};
// Keeps a reference to the log, which must therefore outlive the stream.
struct FakeStream : MediaStream {
  FakeStream(Log& l, std::string n, bool fail = false) : log(l), name(std::move(n)), fails(fail) {}
  Result<Done> send(std::span<const std::uint8_t>) override { return Result<Done>::ok({}); }
  Result<std::vector<std::uint8_t>> receive() override { return Result<std::vector<std::uint8_t>>::fail("closed"); }
  void close() override {
    // Logged before the throw, so that a close that fails still shows up in the order.
    log.lines.push_back("close " + name);
    if (fails) throw std::runtime_error("close failed");
  }
  Log& log;
  std::string name;
  bool fails;
};
struct FakeWebcam : platform::Webcam {
  explicit FakeWebcam(Log& l) : log(l) {}
  platform::WebcamRead read(cv::Mat&) override { return platform::WebcamRead::none_yet(); }
  void release() override { log.lines.push_back("release cap"); }
  Log& log;
};
struct FakeVcam : platform::VirtualCamera {
  explicit FakeVcam(Log& l) : log(l) {}
  bool send(const cv::Mat&) override { return true; }
  void close() override { log.lines.push_back("close vcam"); }
  Log& log;
};

TEST(StopMedia, ClosesEachHandleInOrderEvenWhenOneFails) {
  Log log;
  SessionMedia media;
  // The failing handle comes first: the other three lines in the log prove that its exception did
  // not cut the rest short. It must not leave `close_all` either, or the test would fail.
  media.ws_f = std::make_shared<FakeStream>(log, "ws_f", /*fail=*/true);
  media.ws_v = std::make_shared<FakeStream>(log, "ws_v");
  media.cap = std::make_shared<FakeWebcam>(log);
  media.vcam = std::make_shared<FakeVcam>(log);
  media.close_all();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"close ws_f", "close ws_v", "release cap", "close vcam"}));
  // With no handle set there is nothing to close, and a session that never got its media must get
  // through this too.
  SessionMedia nothing;
  nothing.close_all();
}

TEST(StopMedia, EmptiesTheVideoAndCableBuffersOnlyAndChangesNoState) {
  Engine eng(test_constants());
  auto chunk = make_chunk(std::vector<float>(4, 0.5f));
  auto& c = eng.controls();
  c.video_buffer().por(VideoFrame{cv::Mat(2, 2, CV_8UC3), {}});
  c.voice().cable_buffer().por(chunk);
  c.voice().monitor_buffer().por(chunk);
  // The second pass stops an engine whose media are already gone, so stopping twice has to be
  // harmless.
  for (int twice = 0; twice < 2; ++twice) {
    eng._stop_media();
    EXPECT_EQ(c.video_buffer().size(), 0u);
    EXPECT_EQ(c.voice().cable_buffer().size(), 0u);
    EXPECT_EQ(c.voice().monitor_buffer().size(), 1u) << "the monitor buffer is left as it is";
    EXPECT_EQ(eng.status()["state"], "idle");
    EXPECT_EQ(eng.status()["msg"], "") << "the stop step changes no message";
  }
}

// Status is read while other threads write what it reports.
TEST(EngineThreads, StatusWhileFiguresAndControlsChange) {
  Engine eng(test_constants());
  std::atomic<bool> stop{false};
  // Declared after the engine and the flag, so it is joined before either of them is destroyed.
  std::jthread writer([&] {
    for (int i = 0; !stop; ++i) {
      eng.account().set_credits(Json(i));
      eng.figures().add_video_round_trip(i * 0.0005);
      eng.figures().on_frame(now_s());
      eng.sync(Json(i), Json(-i));
      eng.set_monitor(Json(i % 2));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // The values change all the time, so only their types can be checked. Credits may still be
    // null, as the writer may not have set them yet.
    auto s = eng.status();
    ASSERT_TRUE(s["msg"].is_string());
    ASSERT_TRUE(s["credits"].is_null() || s["credits"].is_number());
  }
  // The writer loops until it sees this, and its join at the end of the test waits for that.
  stop = true;
}

}  // namespace
}  // namespace velmora
