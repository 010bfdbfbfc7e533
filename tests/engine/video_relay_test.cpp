/*
 * Runs the video relay's worker loops on real threads against in-memory fakes, and calls the relay
 * figures, the posted-frame decoder and two HTTP routes directly. Frames go from the webcam
 * through `_v_send` to the stream, answers come back through `_v_recv` into the delay buffer, and
 * `_v_play` takes them from there to the virtual camera and makes the preview. The relay tests
 * keep in step by waiting on the fakes' counters: a loop that asks for its next item has finished
 * with the one before. Times given to the figures are plain numbers, so those tests need no clock.
 */
#include <gtest/gtest.h>

#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "engine/engine.h"
#include "engine/video_relay.h"
#include "engine/posted_frame.h"
#include "engine/relay_figures.h"
#include "shell/handler.h"
#include "support/fake_media.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The tests hold answers back for as long as they like: no stall is seen.
const ReconnectPolicy kNoStall{500ms, 60s, 1h};

// `cv::Mat` takes rows first, so height goes before width here, while `cv::Size` in the checks is
// width first.
cv::Mat solid(int w, int h, cv::Scalar bgr) { return cv::Mat(h, w, CV_8UC3, bgr); }

// JPEG loses detail, so tests that go through this check size or type and not exact pixels.
std::vector<std::uint8_t> jpeg_of(const cv::Mat& m) {
  std::vector<std::uint8_t> out;
  cv::imencode(".jpg", m, out, {cv::IMWRITE_JPEG_QUALITY, 95});
  return out;
}

// A video relay alone, over an in-memory stream, webcam and virtual camera;
// what it would tell the user is kept in `failures_`.
class VideoRelayTest : public testing::Test {
 protected:
  // Clearing `workers_` joins the threads, so the stop, the close and the release must come first:
  // a worker still blocked on a read or a receive would hold up the join for good.
  ~VideoRelayTest() override {
    stop_.set();
    stream_->close();
    webcam_->release();
    workers_.clear();
  }
  // Takes a pointer to one of the relay's loops, such as `&VideoRelay::_v_send`, and starts it on
  // a thread of its own at once. Anything the loop should find from its first pass must be set up
  // before this call.
  template <class Worker>
  void run(Worker worker) {
    workers_.emplace_back([this, worker] { ((*relay_).*worker)(); });
  }
  // Returns a copy made under the lock, since a worker may be adding a message at the same moment.
  std::vector<std::string> failures() const {
    std::lock_guard g(m_);
    return failures_;
  }

  Event stop_;
  std::shared_ptr<test::FakeStream> stream_ = std::make_shared<test::FakeStream>();
  std::shared_ptr<test::FakeWebcam> webcam_ = std::make_shared<test::FakeWebcam>();
  std::shared_ptr<test::FakeVirtualCamera> vcam_ = std::make_shared<test::FakeVirtualCamera>();
  DelayBuffer<VideoFrame> buffer_{kVideoBufferFrames};
  RelayFigures figures_;
  mutable std::mutex m_;
  std::vector<std::string> failures_;
  // Declared after all it is wired to: members are built in order and destroyed in reverse, so the
  // relay never outlives the buffer, the figures or the list its callback writes to.
  std::unique_ptr<VideoRelay> relay_ = std::make_unique<VideoRelay>(
      VideoRelay::Wiring{webcam_, stream_, vcam_, buffer_, figures_, nullptr, kNoStall}, WorkerContext(stop_, [this](const std::string& m) {
        std::lock_guard g(m_);
        failures_.push_back(m);
      }));
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

TEST_F(VideoRelayTest, AFullSendWindowDropsFramesUntilAnAnswerComes) {
  run(&VideoRelay::_v_send);
  run(&VideoRelay::_v_recv);
  for (int i = 0; i < 12; ++i) webcam_->give(solid(640, 480, {0, 0, 200}));
  // Only 12 frames were given, so a 13th read means the sender has dealt with the twelfth, and the
  // counts below no longer move.
  ASSERT_TRUE(webcam_->wait_reads(13));
  EXPECT_EQ(stream_->sent().size(), 8u) << "at most 8 frames in flight";
  EXPECT_EQ(relay_->pending().size(), 8u);

  stream_->answer({});  // an empty answer frees no place
  ASSERT_TRUE(stream_->wait_receives(2));
  webcam_->give(solid(640, 480, {0, 0, 200}));
  ASSERT_TRUE(webcam_->wait_reads(14));
  EXPECT_EQ(stream_->sent().size(), 8u);

  stream_->answer({1, 2, 3});  // not a picture: dropped, but its send time is taken
  ASSERT_TRUE(stream_->wait_receives(3));
  EXPECT_EQ(buffer_.size(), 0u);
  // The broken answer freed one place, so this frame goes out as the ninth and the window is full
  // at 8 again.
  webcam_->give(solid(640, 480, {0, 0, 200}));
  ASSERT_TRUE(stream_->wait_sent(9));

  stream_->answer(jpeg_of(solid(640, 480, {10, 20, 30})));
  ASSERT_TRUE(stream_->wait_receives(4));
  EXPECT_EQ(buffer_.size(), 1u);
  // The picture answered one of the 8 frames in flight, which leaves 7.
  EXPECT_EQ(relay_->pending().size(), 7u);
  EXPECT_GT(figures_.lat_v_ms(), 0.0);
  auto sent = stream_->sent();
  cv::Mat wire = cv::imdecode(sent.front(), cv::IMREAD_COLOR);
  EXPECT_EQ(wire.size(), cv::Size(640, 480)) << "frames go out as JPEG pictures";
}

TEST_F(VideoRelayTest, AnAnswerWithNoSendTimeKeepsTheLatencyAndIsStillPlayed) {
  // Starting from 0, a round trip of 0.05 s counts for a tenth: 0.9 * 0 + 0.1 * 50 = 5 ms. Nothing
  // was sent, so the answer below has no send time to measure from and must leave this value
  // alone.
  figures_.add_video_round_trip(0.05);
  run(&VideoRelay::_v_recv);
  stream_->answer(jpeg_of(solid(640, 480, {1, 2, 3})));
  ASSERT_TRUE(stream_->wait_receives(2));
  EXPECT_EQ(figures_.lat_v_ms(), 5.0);
  EXPECT_EQ(buffer_.size(), 1u);
}

TEST(RelayFigures, LatencyAverage) {
  double lat = 0.0;
  // Each step keeps nine tenths of the old value and adds a tenth of 200 ms: 0 + 20 = 20, 18 + 20
  // = 38, 34.2 + 20 = 54.2.
  for (double expected : {20.0, 38.0, 54.2}) {
    lat = smoothed_latency_ms(lat, 0.2);
    EXPECT_NEAR(lat, expected, 1e-9);
  }
}

TEST(RelayFigures, TheFrameRateIsThatOfTheLastTwoSecondsAndFreezesAtTheEnd) {
  RelayFigures f;
  EXPECT_EQ(f.fps(0.0), 0) << "before any session";
  f.reset();
  // The frames run from 10.0 to just before 12.0. At 12.0 all 60 are in the window, 60 / 2 = 30;
  // at 13.0 only the 30 from 11.0 on remain, 30 / 2 = 15.
  for (int i = 0; i < 60; ++i) f.on_frame(10.0 + i / 30.0);  // 30 frames a second for two seconds
  EXPECT_EQ(f.fps(12.0), 30);
  EXPECT_EQ(f.fps(13.0), 15) << "half the window without a frame";
  EXPECT_EQ(f.fps(14.0), 0) << "two seconds after the last frame";
  f.on_frame(14.5);
  f.on_frame(14.6);
  // Two frames in the window make 2 / 2 = 1. Without the freeze, asking at 100.0 would find an
  // empty window and give 0.
  f.freeze(14.7);
  EXPECT_EQ(f.fps(100.0), 1) << "a stopped session keeps its last figure";
  f.add_video_round_trip(0.1);
  f.reset();
  EXPECT_EQ(f.fps(100.0), 0) << "the next session starts from 0";
  EXPECT_EQ(f.lat_v_ms(), 0.0);
}

TEST(RelayFigures, EachStageIsTheMedianOfTheLastSecondsAndAStoppedPathIsZero) {
  RelayFigures f;
  // Five frames within the window, one before it; the median ignores the outlier.
  const std::vector<std::pair<double, double>> service_ms{{1.0, 900}, {7.0, 40}, {7.2, 60}, {7.4, 50}, {7.6, 700}, {7.8, 45}};
  // The total is the service time plus 4, so its median over the same five frames is 50 + 4 = 54.
  for (auto [t, ms] : service_ms) f.add_video_stages(t, {1, ms, 2, 0, 1, ms + 4});
  auto m = f.video_stages(8.0);
  EXPECT_EQ(m[v_servico], 50) << "median of 40, 45, 50, 60, 700; the 900 of 7 s ago is gone";
  EXPECT_EQ(m[v_total], 54);
  EXPECT_EQ(m[v_captura], 1);
  f.add_voice_stages(8.0, {500.4, 20, 0, 30, 550.4});
  f.add_voice_stages(8.5, {501.6, 30, 0, 31, 562.6});
  // (500.4 + 501.6) / 2 = 501.
  EXPECT_EQ(f.voice_stages(8.6)[a_bloco], 501) << "even count: the middle two's mean, rounded";
  EXPECT_EQ(f.voice_stages(20.0), (std::array<std::int64_t, 5>{})) << "a path that stopped shows 0";
  f.reset();
  EXPECT_EQ(f.video_stages(8.0), (std::array<std::int64_t, 6>{})) << "the next session starts from 0";
}

TEST_F(VideoRelayTest, AWebcamThatKeepsFailingDoesNotEndTheSender) {
  run(&VideoRelay::_v_send);
  // An empty picture stands for a failed read. The sender must pass over all 20 and still send the
  // good frame that follows.
  for (int i = 0; i < 20; ++i) webcam_->give(cv::Mat());
  webcam_->give(solid(640, 480, {0, 255, 0}));
  ASSERT_TRUE(stream_->wait_sent(1));
}

TEST_F(VideoRelayTest, AWebcamThatIsGoneEndsTheSenderSayingWhy) {
  run(&VideoRelay::_v_send);
  webcam_->give(solid(640, 480, {0, 255, 0}));
  ASSERT_TRUE(stream_->wait_sent(1));
  webcam_->vanish("câmera ausente: /dev/video0 não existe");
  // Nothing has set `stop_`, so this join returns only because the sender ended by itself.
  workers_.back().join();
  EXPECT_EQ(failures(), std::vector<std::string>{"vídeo interrompido: câmera ausente: /dev/video0 não existe"});
}

TEST_F(VideoRelayTest, ThePlayerHandsOverBlueGreenRedAndKeepsThePreview) {
  run(&VideoRelay::_v_play);
  EXPECT_FALSE(figures_.preview());
  buffer_.por(VideoFrame{solid(640, 480, {255, 0, 0}), {}});  // blue, in blue-green-red order
  ASSERT_TRUE(vcam_->wait_frames(1));
  auto frame = vcam_->frames().front();
  EXPECT_EQ(frame.size(), cv::Size(640, 480));
  // A relay that swapped the channels itself would show (0, 0, 255) here.
  EXPECT_EQ(frame.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 0)) << "the virtual camera converts, once";
  JpegBytes preview;
  // The preview is made right after the hand-over; it is there once a
  // second frame has gone through.
  buffer_.por(VideoFrame{solid(640, 480, {255, 0, 0}), {}});
  ASSERT_TRUE(vcam_->wait_frames(2));
  // One loop does both jobs, so a third frame at the camera means the preview work for the earlier
  // ones is over.
  buffer_.por(VideoFrame{solid(640, 480, {255, 0, 0}), {}});
  ASSERT_TRUE(vcam_->wait_frames(3));
  preview = figures_.preview();
  ASSERT_TRUE(preview);
  cv::Mat small = cv::imdecode(*preview, cv::IMREAD_COLOR);
  EXPECT_EQ(small.size(), cv::Size(320, 240));
}

TEST_F(VideoRelayTest, AWorkerThatFailsSaysSo) {
  vcam_->refuse();
  run(&VideoRelay::_v_play);
  buffer_.por(VideoFrame{solid(640, 480, {0, 0, 0}), {}});
  workers_.back().join();
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_EQ(failures().back(), "vídeo interrompido: a câmera virtual recusou o quadro");

  stream_->fail_sends();
  // The player's thread has already ended; `back()` now means this new sender.
  run(&VideoRelay::_v_send);
  webcam_->give(solid(640, 480, {0, 0, 0}));
  workers_.back().join();
  ASSERT_EQ(failures().size(), 2u);
  EXPECT_EQ(failures().back(), "vídeo interrompido: envio falhou");
}

TEST_F(VideoRelayTest, AStopFreesTheReceiverSilently) {
  run(&VideoRelay::_v_recv);
  run(&VideoRelay::_v_send);
  // Makes sure the receiver is already in a receive, so that the close below has to end a wait in
  // progress.
  ASSERT_TRUE(stream_->wait_receives(1));
  stop_.set();
  stream_->close();
  webcam_->release();
  // Joined before the check, so a message sent late by a worker would still be seen.
  for (auto& w : workers_) w.join();
  EXPECT_TRUE(failures().empty()) << "a stop is no failure";
}

TEST_F(VideoRelayTest, WithoutItsDevicesEachWorkerEndsAtOnceAndSaysWhy) {
  // These loops run on the test's own thread with `stop_` unset: each must return because its
  // device is null, or the test would hang.
  VideoRelay bare(VideoRelay::Wiring{nullptr, nullptr, nullptr, buffer_, figures_},
                  WorkerContext(stop_, [this](const std::string& m) {
                    std::lock_guard g(m_);
                    failures_.push_back(m);
                  }));
  bare._v_send();
  bare._v_recv();
  bare._v_play();
  EXPECT_EQ(failures(), (std::vector<std::string>{"vídeo interrompido: sem webcam ou sem conexão",
                                                  "vídeo interrompido: sem conexão",
                                                  "vídeo interrompido: sem câmera virtual"}));
}

TEST(PostedFrames, AnIdleEngineTakesNone) {
  Constants c;
  c.BACKEND = "https://backend.test/api";
  Engine eng(c);
  // A valid picture, so it is the idle engine and not the decoder that keeps the buffer empty.
  auto jpg = jpeg_of(solid(640, 480, {9, 9, 9}));
  eng.frame_navegador(std::string(jpg.begin(), jpg.end()));
  EXPECT_EQ(eng.controls().video_buffer().size(), 0u);
}

TEST(PostedFrame, PicturesAreStretchedTo640By480) {
  // 1280 by 720 is 16:9 and so changes its proportions; 320 by 240 has to grow; 640 by 480 already
  // fits.
  for (cv::Size size : {cv::Size(1280, 720), cv::Size(320, 240), cv::Size(640, 480)}) {
    auto jpg = jpeg_of(solid(size.width, size.height, {0, 128, 255}));
    auto frame = decode_posted_frame(std::string(jpg.begin(), jpg.end()));
    ASSERT_TRUE(frame) << size;
    EXPECT_EQ(frame->size(), cv::Size(640, 480)) << size;
  }
  for (std::string bad : {std::string(), std::string("not a picture"), std::string("\xff\xd8\xff", 3)})
    EXPECT_FALSE(decode_posted_frame(bad));
}

// A small JPEG whose frame header claims another size: what a hostile or
// broken post looks like to the decoder before it reads any data.
std::string jpeg_claiming(int width, int height) {
  auto jpg = jpeg_of(solid(16, 12, {50, 60, 70}));
  // The bound is written as `i + 8 < size` so that the last byte patched below is always inside
  // the picture.
  for (std::size_t i = 0; i + 8 < jpg.size(); ++i) {
    if (jpg[i] == 0xff && jpg[i + 1] == 0xc0) {  // baseline frame header: length, precision, height, width
      // Both sizes are 16 bits, high byte first: a width of 65082 is written as 0xfe 0x3a. The
      // picture data stays that of 16 by 12.
      jpg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpg[i + 6] = static_cast<std::uint8_t>(height & 0xff);
      jpg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpg[i + 8] = static_cast<std::uint8_t>(width & 0xff);
      break;
    }
  }
  return std::string(jpg.begin(), jpg.end());
}

TEST(PostedFrame, OnlyJpegPicturesOfASensibleSizeAreDecoded) {
  // 65082 by 12079 would take 2.3 GB before the decoder found the data short.
  EXPECT_FALSE(decode_posted_frame(jpeg_claiming(65082, 12079)));
  // Each side goes one past the limit while the other keeps its true size, so both limits are
  // tested separately.
  EXPECT_FALSE(decode_posted_frame(jpeg_claiming(kMaxPostedSide + 1, 12)));
  EXPECT_FALSE(decode_posted_frame(jpeg_claiming(16, kMaxPostedSide + 1)));
  // The limit itself is allowed. This picture really has that width, since it must decode to the
  // end.
  auto widest = jpeg_of(solid(kMaxPostedSide, 8, {1, 2, 3}));
  auto frame = decode_posted_frame(std::string(widest.begin(), widest.end()));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), cv::Size(640, 480));
  EXPECT_EQ(frame->type(), CV_8UC3);
  // Pictures OpenCV reads as well as JPEG, where its build writes them (BMP always).
  for (const char* other : {".png", ".bmp"}) {
    if (!cv::haveImageWriter(other)) continue;
    std::vector<std::uint8_t> picture;
    cv::imencode(other, solid(16, 12, {1, 2, 3}), picture);
    EXPECT_FALSE(decode_posted_frame(std::string(picture.begin(), picture.end())))
        << other << ": the control panel posts JPEG";
  }
}

Constants engine_constants() {
  Constants c;
  c.BACKEND = "https://backend.test/api";
  return c;
}

TEST(PreviewRoute, Answers204UntilThereIsAPicture) {
  Engine eng_(engine_constants());
  H h(eng_, 8770, "/nonexistent/painel.html");
  auto preview = [&] {
    HttpRequest req{http::verb::get, "/api/preview.jpg", 11};
    req.set(http::field::host, "127.0.0.1:8770");
    // `std::get` throws if the handler returns a `Job`, so this also checks that the preview is
    // answered directly.
    return std::get<HttpResponse>(h.handle(req));
  };
  auto none = preview();
  EXPECT_EQ(none.result(), http::status::no_content);
  EXPECT_EQ(none.body(), "");
  EXPECT_EQ(none[http::field::content_type], "image/jpeg");

  // Three bytes are no whole picture; the route must hand them over unchanged, without decoding.
  eng_.figures().set_preview(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xff, 0xd8, 0x01}));
  auto some = preview();
  EXPECT_EQ(some.result(), http::status::ok);
  EXPECT_EQ(some.body(), std::string("\xff\xd8\x01", 3));
  eng_._stop_media();
  EXPECT_EQ(preview().result(), http::status::ok) << "the last preview stays after a stop";
}

TEST(PostedFrames, AreAnsweredOkWhateverTheirFate) {
  Engine eng_(engine_constants());
  H h(eng_, 8770, "/nonexistent/painel.html");
  HttpRequest req{http::verb::post, "/api/vframe", 11};
  req.set(http::field::host, "127.0.0.1:8770");
  req.body() = "{ not json and not a picture";
  auto handling = h.handle(req);
  ASSERT_TRUE(std::holds_alternative<Job>(handling)) << "decoding runs on a request thread";
  // The job is run here, on the test's thread, and gives the response that a request thread would
  // send.
  auto res = std::get<Job>(handling)();
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), R"({"ok": true})");
}

}  // namespace
}  // namespace velmora
