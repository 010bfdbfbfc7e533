#include <gtest/gtest.h>

#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "engine/engine.h"
#include "engine/posted_frame.h"
#include "engine/relay_figures.h"
#include "shell/handler.h"
#include "support/fake_media.h"

namespace velmora {
namespace {

cv::Mat solid(int w, int h, cv::Scalar bgr) { return cv::Mat(h, w, CV_8UC3, bgr); }

std::vector<std::uint8_t> jpeg_of(const cv::Mat& m) {
  std::vector<std::uint8_t> out;
  cv::imencode(".jpg", m, out, {cv::IMWRITE_JPEG_QUALITY, 95});
  return out;
}

class VideoRelay : public testing::Test {
 protected:
  VideoRelay() : eng_([] {
    Constants c;
    c.BACKEND = "https://backend.test/api";
    return c;
  }()) {
    eng_.state = State::live;
    eng_.ws_f.set(stream_);
    eng_.cap.set(webcam_);
    eng_.vcam.set(vcam_);
  }
  ~VideoRelay() override {
    stop_.set();
    stream_->close();
    webcam_->release();
    workers_.clear();
  }
  template <class Worker>
  void run(Worker worker) {
    workers_.emplace_back([this, worker] { (eng_.*worker)(stop_); });
  }

  Engine eng_;
  Event stop_;
  std::shared_ptr<test::FakeStream> stream_ = std::make_shared<test::FakeStream>();
  std::shared_ptr<test::FakeWebcam> webcam_ = std::make_shared<test::FakeWebcam>();
  std::shared_ptr<test::FakeVirtualCamera> vcam_ = std::make_shared<test::FakeVirtualCamera>();
  std::vector<std::jthread> workers_;
};

TEST_F(VideoRelay, AFullSendWindowDropsFramesUntilAnAnswerComes) {
  run(&Engine::_v_send);
  run(&Engine::_v_recv);
  for (int i = 0; i < 12; ++i) webcam_->give(solid(640, 480, {0, 0, 200}));
  ASSERT_TRUE(webcam_->wait_reads(13));
  EXPECT_EQ(stream_->sent().size(), 8u) << "at most 8 frames in flight";
  EXPECT_EQ(eng_.env_v.size(), 8u);

  stream_->answer({});  // an empty answer frees no place
  ASSERT_TRUE(stream_->wait_receives(2));
  webcam_->give(solid(640, 480, {0, 0, 200}));
  ASSERT_TRUE(webcam_->wait_reads(14));
  EXPECT_EQ(stream_->sent().size(), 8u);

  stream_->answer({1, 2, 3});  // not a picture: dropped, but its send time is taken
  ASSERT_TRUE(stream_->wait_receives(3));
  EXPECT_EQ(eng_.buf_v.size(), 0u);
  webcam_->give(solid(640, 480, {0, 0, 200}));
  ASSERT_TRUE(stream_->wait_sent(9));

  stream_->answer(jpeg_of(solid(640, 480, {10, 20, 30})));
  ASSERT_TRUE(stream_->wait_receives(4));
  EXPECT_EQ(eng_.buf_v.size(), 1u);
  EXPECT_EQ(eng_.env_v.size(), 7u);
  EXPECT_GT(eng_.lat_v.load(), 0.0);
  auto sent = stream_->sent();
  cv::Mat wire = cv::imdecode(sent.front(), cv::IMREAD_COLOR);
  EXPECT_EQ(wire.size(), cv::Size(640, 480)) << "frames go out as JPEG pictures";
}

TEST_F(VideoRelay, AnAnswerWithNoSendTimeKeepsTheLatencyAndIsStillPlayed) {
  eng_.lat_v = 5.0;
  run(&Engine::_v_recv);
  stream_->answer(jpeg_of(solid(640, 480, {1, 2, 3})));
  ASSERT_TRUE(stream_->wait_receives(2));
  EXPECT_EQ(eng_.lat_v.load(), 5.0);
  EXPECT_EQ(eng_.buf_v.size(), 1u);
}

TEST(RelayFigures, LatencyAverage) {
  double lat = 0.0;
  for (double expected : {20.0, 38.0, 54.2}) {
    lat = smoothed_latency_ms(lat, 0.2);
    EXPECT_NEAR(lat, expected, 1e-9);
  }
}

TEST(RelayFigures, TheCountingWindowClosesOnTheFirstFrameASecondLater) {
  FrameCounter counter(10.0);
  EXPECT_EQ(counter.on_frame(10.1), std::nullopt);
  EXPECT_EQ(counter.on_frame(10.5), std::nullopt);
  EXPECT_EQ(counter.on_frame(10.999), std::nullopt);
  EXPECT_EQ(counter.on_frame(11.0), 4) << "the closing frame counts";
  EXPECT_EQ(counter.on_frame(11.2), std::nullopt);
  EXPECT_EQ(counter.on_frame(15.0), 2) << "a long gap still closes with what came";
}

TEST_F(VideoRelay, AWebcamThatKeepsFailingDoesNotEndTheSender) {
  run(&Engine::_v_send);
  for (int i = 0; i < 20; ++i) webcam_->give(cv::Mat());
  webcam_->give(solid(640, 480, {0, 255, 0}));
  ASSERT_TRUE(stream_->wait_sent(1));
}

TEST_F(VideoRelay, AWebcamThatIsGoneEndsTheSenderSayingWhy) {
  run(&Engine::_v_send);
  webcam_->give(solid(640, 480, {0, 255, 0}));
  ASSERT_TRUE(stream_->wait_sent(1));
  webcam_->vanish("câmera ausente: /dev/video0 não existe");
  workers_.back().join();
  EXPECT_EQ(eng_.msg.get(), "vídeo interrompido: câmera ausente: /dev/video0 não existe");
  EXPECT_EQ(eng_.state, State::live) << "the voice goes on";
}

TEST_F(VideoRelay, ThePlayerHandsOverBlueGreenRedAndKeepsThePreview) {
  run(&Engine::_v_play);
  EXPECT_FALSE(eng_.preview_jpg.get());
  eng_.buf_v.por(solid(640, 480, {255, 0, 0}));  // blue, in blue-green-red order
  ASSERT_TRUE(vcam_->wait_frames(1));
  auto frame = vcam_->frames().front();
  EXPECT_EQ(frame.size(), cv::Size(640, 480));
  EXPECT_EQ(frame.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 0)) << "the virtual camera converts, once";
  JpegBytes preview;
  // The preview is made right after the hand-over; it is there once a
  // second frame has gone through.
  eng_.buf_v.por(solid(640, 480, {255, 0, 0}));
  ASSERT_TRUE(vcam_->wait_frames(2));
  eng_.buf_v.por(solid(640, 480, {255, 0, 0}));
  ASSERT_TRUE(vcam_->wait_frames(3));
  preview = eng_.preview_jpg.get();
  ASSERT_TRUE(preview);
  cv::Mat small = cv::imdecode(*preview, cv::IMREAD_COLOR);
  EXPECT_EQ(small.size(), cv::Size(320, 240));
}

TEST_F(VideoRelay, AWorkerThatFailsWhileLiveSaysSo) {
  vcam_->refuse();
  run(&Engine::_v_play);
  eng_.buf_v.por(solid(640, 480, {0, 0, 0}));
  workers_.back().join();
  EXPECT_EQ(eng_.msg.get().rfind("vídeo interrompido: ", 0), 0u) << eng_.msg.get();
  EXPECT_EQ(eng_.state, State::live);

  eng_.msg.set("");
  stream_->fail_sends();
  run(&Engine::_v_send);
  webcam_->give(solid(640, 480, {0, 0, 0}));
  workers_.back().join();
  EXPECT_EQ(eng_.msg.get().rfind("vídeo interrompido: ", 0), 0u) << eng_.msg.get();
}

TEST_F(VideoRelay, TheStopStepFreesTheReceiverSilently) {
  run(&Engine::_v_recv);
  run(&Engine::_v_send);
  ASSERT_TRUE(stream_->wait_receives(1));
  eng_.session_stop.set(std::make_shared<SessionStop>());
  eng_._stop_media();
  for (auto& w : workers_) w.join();
  EXPECT_EQ(eng_.msg.get(), "") << "a stop is no failure";
}

TEST_F(VideoRelay, AWorkerEndsWithItsOwnSessionEvenWhenTheSharedEventIsClearedAgain) {
  run(&Engine::_v_play);
  stop_.set();
  eng_.ev.clear();  // as the next session's media start does
  workers_.back().join();
}

TEST_F(VideoRelay, PostedFramesOnlyInModeApiWhileLive) {
  auto jpg = jpeg_of(solid(640, 480, {9, 9, 9}));
  std::string body(jpg.begin(), jpg.end());
  struct Case {
    bool browser;
    State state;
    std::size_t kept;
  };
  for (auto c : {Case{true, State::live, 1}, Case{false, State::live, 0}, Case{true, State::provisioning, 0},
                 Case{true, State::idle, 0}}) {
    eng_.buf_v.limpa();
    eng_.video_browser = c.browser;
    eng_.state = c.state;
    eng_.frame_navegador(body);
    EXPECT_EQ(eng_.buf_v.size(), c.kept) << c.browser << " " << to_text(c.state);
  }
}

TEST_F(VideoRelay, PostedPicturesAreStretchedTo640By480) {
  eng_.video_browser = true;
  for (cv::Size size : {cv::Size(1280, 720), cv::Size(320, 240), cv::Size(640, 480)}) {
    eng_.buf_v.limpa();
    auto jpg = jpeg_of(solid(size.width, size.height, {0, 128, 255}));
    eng_.frame_navegador(std::string(jpg.begin(), jpg.end()));
    auto frame = eng_.buf_v.pega();
    ASSERT_TRUE(frame) << size;
    EXPECT_EQ(frame->size(), cv::Size(640, 480)) << size;
  }
  for (std::string bad : {std::string(), std::string("not a picture"), std::string("\xff\xd8\xff", 3)}) {
    eng_.frame_navegador(bad);
    EXPECT_EQ(eng_.buf_v.size(), 0u);
  }
}

// A small JPEG whose frame header claims another size: what a hostile or
// broken post looks like to the decoder before it reads any data.
std::string jpeg_claiming(int width, int height) {
  auto jpg = jpeg_of(solid(16, 12, {50, 60, 70}));
  for (std::size_t i = 0; i + 8 < jpg.size(); ++i) {
    if (jpg[i] == 0xff && jpg[i + 1] == 0xc0) {  // baseline frame header: length, precision, height, width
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
  EXPECT_FALSE(decode_posted_frame(jpeg_claiming(kMaxPostedSide + 1, 12)));
  EXPECT_FALSE(decode_posted_frame(jpeg_claiming(16, kMaxPostedSide + 1)));
  auto widest = jpeg_of(solid(kMaxPostedSide, 8, {1, 2, 3}));
  auto frame = decode_posted_frame(std::string(widest.begin(), widest.end()));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), cv::Size(640, 480));
  EXPECT_EQ(frame->type(), CV_8UC3);
  std::vector<std::uint8_t> png;
  cv::imencode(".png", solid(16, 12, {1, 2, 3}), png);
  EXPECT_FALSE(decode_posted_frame(std::string(png.begin(), png.end()))) << "the control panel posts JPEG";
}

TEST_F(VideoRelay, ThePreviewRouteAnswers204UntilThereIsAPicture) {
  H h(eng_, 8770, "/nonexistent/painel.html");
  auto preview = [&] {
    HttpRequest req{http::verb::get, "/api/preview.jpg", 11};
    req.set(http::field::host, "127.0.0.1:8770");
    return std::get<HttpResponse>(h.handle(req));
  };
  auto none = preview();
  EXPECT_EQ(none.result(), http::status::no_content);
  EXPECT_EQ(none.body(), "");
  EXPECT_EQ(none[http::field::content_type], "image/jpeg");

  eng_.preview_jpg.set(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xff, 0xd8, 0x01}));
  auto some = preview();
  EXPECT_EQ(some.result(), http::status::ok);
  EXPECT_EQ(some.body(), std::string("\xff\xd8\x01", 3));
  eng_._stop_media();
  EXPECT_EQ(preview().result(), http::status::ok) << "the last preview stays after a stop";
}

TEST_F(VideoRelay, PostedFramesAreAnsweredOkWhateverTheirFate) {
  H h(eng_, 8770, "/nonexistent/painel.html");
  HttpRequest req{http::verb::post, "/api/vframe", 11};
  req.set(http::field::host, "127.0.0.1:8770");
  req.body() = "{ not json and not a picture";
  auto handling = h.handle(req);
  ASSERT_TRUE(std::holds_alternative<Job>(handling)) << "decoding runs on a request thread";
  auto res = std::get<Job>(handling)();
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), R"({"ok": true})");
}

}  // namespace
}  // namespace velmora
