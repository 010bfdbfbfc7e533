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

Constants test_constants() {
  Constants c;
  c.BACKEND = "https://backend.test/api";
  c.KEYFILE = "/nonexistent/.velmora_key";
  return c;
}

TEST(Status, StartsIdleWithEveryMemberInOrder) {
  Engine eng(test_constants());
  EXPECT_EQ(dump_ascii(eng.status()),
            R"({"state": "idle", "msg": "", "fps": 0, "lat_v": 0, "lat_a": 0, "credits": null, "timer": "", "mode": "gpu"})");
}

TEST(Status, TimerText) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "00:00:00"}, {59, "00:00:59"}, {3725, "01:02:05"}, {359999, "99:59:59"}, {360000, "100:00:00"}};
  for (auto [s, text] : cases) EXPECT_EQ(format_timer(s), text) << s;
}

TEST(Status, TimerRunsOnlyWhileLive) {
  Engine eng(test_constants());
  eng.t0 = now_s() - 3725.4;
  EXPECT_EQ(eng.status()["timer"], "") << "idle";
  eng.state = State::provisioning;
  EXPECT_EQ(eng.status()["timer"], "");
  eng.state = State::live;
  EXPECT_EQ(eng.status()["timer"], "01:02:05");
  eng.t0 = now_s() - 360000.0;
  EXPECT_EQ(eng.status()["timer"], "100:00:00");
}

TEST(Status, LatenciesRoundHalvesToEven) {
  Engine eng(test_constants());
  const std::pair<double, int> cases[] = {{0.5, 0}, {1.5, 2}, {12.5, 12}, {13.5, 14}, {12.4999, 12}, {54.2, 54}};
  for (auto [ms, whole] : cases) {
    eng.lat_v = ms;
    eng.lat_a = ms;
    auto s = eng.status();
    EXPECT_EQ(s["lat_v"], whole) << ms;
    EXPECT_EQ(s["lat_a"], whole) << ms;
    EXPECT_TRUE(s["lat_v"].is_number_integer());
  }
}

TEST(Sync, SetsBothDelaysAndTheBuffers) {
  Engine eng(test_constants());
  auto r = eng.sync(Json(120.9), Json("250"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json({{"ok", true}}));
  EXPECT_EQ(eng.extra_v, 120);
  EXPECT_EQ(eng.extra_a, 250);
  EXPECT_DOUBLE_EQ(eng.buf_v.atraso(), 0.12);
  EXPECT_DOUBLE_EQ(eng.buf_a.atraso(), 0.25);
  EXPECT_DOUBLE_EQ(eng.mon_buf.atraso(), 0.25);
}

TEST(Sync, ARefusedValueChangesNothing) {
  Engine eng(test_constants());
  ASSERT_TRUE(eng.sync(Json(40), Json(60)));
  for (auto [video, voz] : {std::pair{Json(500), Json("abc")}, std::pair{Json(nullptr), Json(1)},
                            std::pair{Json("1.5"), Json(1)}, std::pair{Json(1), Json::array()}}) {
    auto r = eng.sync(video, voz);
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(eng.extra_v, 40);
    EXPECT_EQ(eng.extra_a, 60);
    EXPECT_DOUBLE_EQ(eng.buf_v.atraso(), 0.04);
  }
}

TEST(SetMonitor, TruthValueAndEmptyingTheMonitorBuffer) {
  Engine eng(test_constants());
  auto chunk = std::make_shared<const std::vector<float>>(4, 0.5f);
  for (const char* on : {"true", "\"sim\"", "1", "[0]"}) {
    eng.mon_buf.por(chunk);
    EXPECT_EQ(eng.set_monitor(Json::parse(on)), Json({{"ok", true}}));
    EXPECT_TRUE(eng.monitor) << on;
    EXPECT_EQ(eng.mon_buf.size(), 1u) << "switching on empties nothing";
    eng.mon_buf.limpa();
  }
  for (const char* off : {"null", "false", "0", "\"\"", "[]", "{}"}) {
    eng.monitor = true;
    eng.mon_buf.por(chunk);
    eng.set_monitor(Json::parse(off));
    EXPECT_FALSE(eng.monitor) << off;
    EXPECT_EQ(eng.mon_buf.size(), 0u) << off;
  }
}

// Devices and streams that write what is done to them into one shared log.
struct Log {
  std::vector<std::string> lines;
};
struct FakeStream : MediaStream {
  FakeStream(Log& l, std::string n, bool fail = false) : log(l), name(std::move(n)), fails(fail) {}
  Result<Done> send(std::span<const std::uint8_t>) override { return Result<Done>::ok({}); }
  Result<std::vector<std::uint8_t>> receive() override { return Result<std::vector<std::uint8_t>>::fail("closed"); }
  void close() override {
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
  Log log;  // outlives the engine, which closes its handles once more as it goes
  Engine eng(test_constants());
  eng.ws_f.set(std::make_shared<FakeStream>(log, "ws_f", /*fail=*/true));
  eng.ws_v.set(std::make_shared<FakeStream>(log, "ws_v"));
  eng.cap.set(std::make_shared<FakeWebcam>(log));
  eng.vcam.set(std::make_shared<FakeVcam>(log));
  auto chunk = std::make_shared<const std::vector<float>>(4, 0.5f);
  eng.buf_v.por(cv::Mat(2, 2, CV_8UC3));
  eng.buf_a.por(chunk);
  eng.mon_buf.por(chunk);
  eng.state = State::live;
  eng.msg.set("x");

  eng._stop_media();

  EXPECT_EQ(log.lines, (std::vector<std::string>{"close ws_f", "close ws_v", "release cap", "close vcam"}));
  log.lines.clear();
  EXPECT_TRUE(eng.ev.is_set());
  EXPECT_EQ(eng.buf_v.size(), 0u);
  EXPECT_EQ(eng.buf_a.size(), 0u);
  EXPECT_EQ(eng.mon_buf.size(), 1u) << "the monitor buffer is left as it is";
  EXPECT_EQ(eng.state, State::live) << "the stop step changes no state";
  EXPECT_EQ(eng.msg.get(), "x");
  EXPECT_FALSE(eng.ws_f.get()) << "the closed handles are let go, and with them what they hold";
  EXPECT_FALSE(eng.cap.get());
}

TEST(StopMedia, WithNothingOpenAndTwice) {
  Engine eng(test_constants());
  eng._stop_media();
  eng._stop_media();
  EXPECT_TRUE(eng.ev.is_set());
  EXPECT_EQ(eng.status()["state"], "idle");
}

// Status is read while other threads write the fields it reports.
TEST(EngineThreads, StatusWhileFieldsChange) {
  Engine eng(test_constants());
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 0; !stop; ++i) {
      eng.msg.set("preparando " + std::to_string(i));
      eng.credits.set(Json(i));
      eng.lat_v = i * 0.5;
      eng.fps = i;
      eng.t0 = now_s();
      eng.state = (i % 2) ? State::live : State::provisioning;
      eng.sync(Json(i), Json(-i));
      eng.set_monitor(Json(i % 2));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto s = eng.status();
    ASSERT_TRUE(s["msg"].is_string());
    if (s["state"] == "provisioning") {
      EXPECT_EQ(s["timer"], "");
    }
  }
  stop = true;
}

}  // namespace
}  // namespace velmora
