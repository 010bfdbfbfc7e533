// The video relay end to end: the engine's three video workers with a
// synthetic 30 frames-per-second webcam, the real TLS WebSocket stream to the
// test face service (in a child process, answering every frame with itself
// after the service delay) and a virtual camera that converts to I420 as the
// loopback device's does. Every frame carries its number in its pixels, so
// its time from the webcam read to the virtual camera is known.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/clock.h"
#include "engine/live_controls.h"
#include "engine/video_relay.h"
#include "engine/ws_stream.h"
#include "platform/common/i420.h"
#include "platform/common/test_pattern_webcam.h"
#include "platform/virtual_camera.h"
#include "platform/webcam.h"
#include "result_file.h"
#include "service_child.h"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using platform::webcam_height_px;
using platform::webcam_width_px;

constexpr int kStampBits = 16;
constexpr int kStampW = webcam_width_px / kStampBits;
constexpr int kStampH = 24;  // each row of marks; the second row holds the first one inverted
constexpr double kWebcamFps = 30.0;

// Writes `n` into the frame's top rows as black and white marks.
void stamp(cv::Mat& bgr, unsigned n) {
  for (int b = 0; b < kStampBits; ++b) {
    bool one = (n >> b) & 1u;
    bgr(cv::Rect(b * kStampW, 0, kStampW, kStampH)).setTo(cv::Scalar::all(one ? 255 : 0));
    bgr(cv::Rect(b * kStampW, kStampH, kStampW, kStampH)).setTo(cv::Scalar::all(one ? 0 : 255));
  }
}

// The number stamped into a frame; nothing when the marks do not agree.
std::optional<unsigned> read_stamp(const cv::Mat& bgr) {
  unsigned n = 0;
  for (int b = 0; b < kStampBits; ++b) {
    int x = b * kStampW + kStampW / 2;
    bool one = bgr.at<cv::Vec3b>(kStampH / 2, x)[1] > 128;
    bool inverted = bgr.at<cv::Vec3b>(kStampH + kStampH / 2, x)[1] > 128;
    if (one == inverted) return std::nullopt;
    if (one) n |= 1u << b;
  }
  return n;
}

// When each frame was read and when it reached the virtual camera.
class FrameTimes {
 public:
  void read(unsigned n, double t) {
    std::lock_guard g(m_);
    if (read_s_.size() <= n) read_s_.resize(n + 1, -1);
    read_s_[n] = t;
  }
  void arrived(unsigned n, double t) {
    std::lock_guard g(m_);
    arrivals_.push_back({n, t});
  }
  struct Arrival {
    unsigned n;
    double t;
  };
  std::vector<Arrival> arrivals() const {
    std::lock_guard g(m_);
    return arrivals_;
  }
  double read_at(unsigned n) const {
    std::lock_guard g(m_);
    return n < read_s_.size() ? read_s_[n] : -1;
  }

 private:
  mutable std::mutex m_;
  std::vector<double> read_s_;
  std::vector<Arrival> arrivals_;
};

class StampingWebcam final : public platform::Webcam {
 public:
  explicit StampingWebcam(FrameTimes& times) : times_(times) {}
  platform::WebcamRead read(cv::Mat& frame) override {
    auto got = inner_.read(frame);
    if (got.status != platform::ReadStatus::ok) return got;
    double t = now_s();
    stamp(frame, next_);
    times_.read(next_++, t);
    return got;
  }
  void release() override { inner_.release(); }

 private:
  platform::TestPatternWebcam inner_{kWebcamFps};
  FrameTimes& times_;
  unsigned next_ = 0;
};

// Does the loopback camera's conversion, and notes each frame's arrival.
class TimingCamera final : public platform::VirtualCamera {
 public:
  explicit TimingCamera(FrameTimes& times) : times_(times) {}
  bool send(const cv::Mat& bgr) override {
    if (!platform::bgr_to_i420(bgr, webcam_width_px, webcam_height_px, i420_.data())) return false;
    double t = now_s();
    if (auto n = read_stamp(bgr)) times_.arrived(*n, t);
    return true;
  }
  void close() override {}

 private:
  FrameTimes& times_;
  std::vector<std::uint8_t> i420_ = std::vector<std::uint8_t>(platform::i420_bytes(webcam_width_px, webcam_height_px));
};

double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double fps = 0, bound_fps = 0, drop_bound_fps = 0, p50_ms = 0, p99_ms = 0, cpu_ms_per_frame = 0;
  std::size_t frames = 0;
};

Figures run_at(int delay_ms, double warmup_s, double measure_s) {
  ServiceChild service(delay_ms);
  StreamOptions options;
  options.ca_file = service.ca_file();
  auto stream = open_stream(service.stream_url(), options);
  if (!stream) throw std::runtime_error("no stream: " + stream.error());

  FrameTimes times;
  auto webcam = std::make_shared<StampingWebcam>(times);
  DelayBuffer<VideoFrame> buffer(kVideoBufferFrames);
  RelayFigures figures;
  Event stop;
  VideoRelay relay(VideoRelay::Wiring{webcam, *stream, std::make_shared<TimingCamera>(times), buffer, figures},
                   WorkerContext(stop, [](const std::string& why) { std::fprintf(stderr, "%s\n", why.c_str()); }));

  double cpu_start = 0, window_start = 0, window_end = 0;
  {
    std::vector<std::jthread> workers;
    for (auto worker : {&VideoRelay::_v_send, &VideoRelay::_v_recv, &VideoRelay::_v_play})
      workers.emplace_back([&relay, worker] { (relay.*worker)(); });
    // An event nobody sets, as a timer.
    Event pause;
    pause.wait_for(std::chrono::duration<double>(warmup_s));
    window_start = now_s();
    cpu_start = cpu_s();
    pause.wait_for(std::chrono::duration<double>(measure_s));
    window_end = now_s();
    double cpu_used = cpu_s() - cpu_start;
    stop.set();
    (*stream)->close();
    webcam->release();
    workers.clear();

    Figures f;
    std::vector<double> added_ms;
    for (const auto& a : times.arrivals()) {
      if (a.t < window_start || a.t >= window_end) continue;
      ++f.frames;
      double read = times.read_at(a.n);
      if (read >= 0) added_ms.push_back((a.t - read) * 1000.0 - delay_ms);
    }
    f.fps = static_cast<double>(f.frames) / (window_end - window_start);
    f.bound_fps = delay_ms > 0 ? std::min(kWebcamFps, static_cast<double>(kSendWindow) * 1000.0 / delay_ms) : kWebcamFps;
    f.p50_ms = percentile(added_ms, 0.50);
    f.p99_ms = percentile(added_ms, 0.99);
    f.cpu_ms_per_frame = f.frames ? cpu_used * 1000.0 / static_cast<double>(f.frames) : 0;
    // The sender drops a frame read while eight are in flight, so a place
    // freed by an answer is used again only at the camera's next read: each
    // place serves one frame per whole number of camera intervals.
    double interval_s = 1.0 / kWebcamFps;
    double round_trip_s = (delay_ms + f.p50_ms) / 1000.0;
    f.drop_bound_fps =
        std::min(kWebcamFps, static_cast<double>(kSendWindow) / (std::ceil(round_trip_s / interval_s) * interval_s));
    return f;
  }
}

struct Args {
  std::vector<int> delays_ms{0, 100, 300, 500};
  double warmup_s = 3;
  double measure_s = 20;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--seconds") {
      a.measure_s = std::stod(value);
    } else if (flag == "--delays") {
      a.delays_ms.clear();
      std::istringstream list(value);
      for (std::string d; std::getline(list, d, ',');) a.delays_ms.push_back(std::stoi(d));
    } else {
      throw std::invalid_argument("unknown flag " + flag + " (--out FILE, --seconds S, --delays 0,100,...)");
    }
  }
  return a;
}

}  // namespace
}  // namespace velmora::bench

int run(int argc, char** argv);

int main(int argc, char** argv) { return velmora::bench::relay_main("bench_video_relay", argc, argv, run); }

int run(int argc, char** argv) {
  using namespace velmora::bench;
  auto out = take_out_flag(argc, argv);
  // As in the program: OpenCV's calls run on the worker that makes them.
  cv::setNumThreads(0);
  Args args;
  try {
    args = parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_video_relay: %s\n", e.what());
    return 2;
  }
  std::vector<Row> rows;
  const std::string group = "video relay";
  for (int delay : args.delays_ms) {
    Figures f = run_at(delay, args.warmup_s, args.measure_s);
    std::string at = " @" + std::to_string(delay) + " ms";
    rows.push_back(figure(group, "delivered rate" + at, f.fps, "fps"));
    rows.push_back(at_least(group, "delivered rate / bound" + at, f.fps / f.bound_fps, "ratio", 0.95, ">= 0.95"));
    rows.push_back(figure(group, "delivered rate / drop-rule bound" + at, f.fps / f.drop_bound_fps, "ratio"));
    rows.push_back(figure(group, "client-added latency p50" + at, f.p50_ms, "ms"));
    rows.push_back(below(group, "client-added latency p99" + at, f.p99_ms, "ms", 33, "< 33"));
    rows.push_back(figure(group, "CPU per frame" + at, f.cpu_ms_per_frame, "ms"));
  }
  return report(rows, out) ? 0 : 1;
}
