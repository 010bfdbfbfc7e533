// The client's work on one webcam frame, through the program's own functions,
// against the floor: the bare library calls that work cannot do without,
// timed in the same run. The face service is left out: its answer is the
// frame's own JPEG.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/delay_buffer.h"
#include "engine/live_controls.h"
#include "engine/jpeg.h"
#include "platform/common/i420.h"
#include "platform/common/test_pattern_webcam.h"
#include "platform/webcam.h"
#include "result_file.h"

namespace velmora::bench {
namespace {

constexpr int kW = platform::webcam_width_px;
constexpr int kH = platform::webcam_height_px;

// The synthetic webcam's picture with a sensor's noise, so that it
// compresses like a camera's and not like flat bars.
const cv::Mat& webcam_picture() {
  static const cv::Mat picture = [] {
    platform::TestPatternWebcam cam(30.0);
    cv::Mat frame;
    if (cam.read(frame).status != platform::ReadStatus::ok) throw std::runtime_error("the test pattern gave no frame");
    cv::Mat noise(frame.size(), CV_16SC3);
    cv::setRNGSeed(7);
    cv::randn(noise, 0, 6);
    cv::Mat noisy;
    frame.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(frame, CV_8UC3);
    return frame;
  }();
  return picture;
}

const std::vector<std::uint8_t>& wire_jpeg() {
  static const auto jpg = encode_jpeg(webcam_picture(), kWireQuality);
  return jpg;
}

// ---- The path, as the video workers run it ----

void path_frame(benchmark::State& state) {
  const cv::Mat& webcam = webcam_picture();
  DelayBuffer<VideoFrame> buffer(90);
  std::vector<std::uint8_t> i420(platform::i420_bytes(kW, kH));
  for (auto _ : state) {
    auto wire = encode_jpeg(webcam, kWireQuality);  // _v_send
    cv::Mat answer = decode_jpeg(wire);             // _v_recv, the service's answer being the same bytes
    buffer.por(VideoFrame{std::move(answer), {}});
    auto played = buffer.pega();  // _v_play
    platform::bgr_to_i420(played->picture, kW, kH, i420.data());  // the virtual camera
    auto preview = preview_jpeg(played->picture);
    benchmark::DoNotOptimize(preview.data());
    benchmark::DoNotOptimize(i420.data());
  }
}

void path_encode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(encode_jpeg(webcam_picture(), kWireQuality).data());
}
void path_decode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decode_jpeg(wire_jpeg()).data);
}
void path_camera(benchmark::State& state) {
  std::vector<std::uint8_t> i420(platform::i420_bytes(kW, kH));
  for (auto _ : state) {
    platform::bgr_to_i420(webcam_picture(), kW, kH, i420.data());
    benchmark::DoNotOptimize(i420.data());
  }
}
void path_preview(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(preview_jpeg(webcam_picture()).data());
}

// ---- The floor: the library calls alone, into buffers made once ----

struct Tj {
  tjhandle compress = tjInitCompress();
  tjhandle decompress = tjInitDecompress();
  std::vector<unsigned char> wire = std::vector<unsigned char>(tjBufSize(kW, kH, TJSAMP_420));
  std::vector<unsigned char> preview = std::vector<unsigned char>(tjBufSize(kW / 2, kH / 2, TJSAMP_420));
  ~Tj() {
    tjDestroy(compress);
    tjDestroy(decompress);
  }
  unsigned long encode(const cv::Mat& bgr, int quality, std::vector<unsigned char>& out) {
    unsigned char* dst = out.data();
    unsigned long size = out.size();
    if (tjCompress2(compress, bgr.data, bgr.cols, static_cast<int>(bgr.step), bgr.rows, TJPF_BGR, &dst, &size,
                    TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0)
      throw std::runtime_error(tjGetErrorStr2(compress));
    return size;
  }
  void decode(const unsigned char* jpg, unsigned long size, cv::Mat& bgr) {
    if (tjDecompress2(decompress, jpg, size, bgr.data, bgr.cols, static_cast<int>(bgr.step), bgr.rows, TJPF_BGR,
                      0) != 0)
      throw std::runtime_error(tjGetErrorStr2(decompress));
  }
};

struct Floor {
  Tj tj;
  cv::Mat decoded = cv::Mat(kH, kW, CV_8UC3);
  cv::Mat i420 = cv::Mat(kH * 3 / 2, kW, CV_8UC1);
  cv::Mat small = cv::Mat(kPreviewHeightPx, kPreviewWidthPx, CV_8UC3);
};

void floor_frame(benchmark::State& state) {
  Floor f;
  for (auto _ : state) {
    unsigned long size = f.tj.encode(webcam_picture(), kWireQuality, f.tj.wire);
    f.tj.decode(f.tj.wire.data(), size, f.decoded);
    cv::cvtColor(f.decoded, f.i420, cv::COLOR_BGR2YUV_I420);
    cv::resize(f.decoded, f.small, f.small.size());
    benchmark::DoNotOptimize(f.tj.encode(f.small, kPreviewQuality, f.tj.preview));
  }
}

void floor_encode(benchmark::State& state) {
  Floor f;
  for (auto _ : state) benchmark::DoNotOptimize(f.tj.encode(webcam_picture(), kWireQuality, f.tj.wire));
}
void floor_decode(benchmark::State& state) {
  Floor f;
  const auto& jpg = wire_jpeg();
  for (auto _ : state) {
    f.tj.decode(jpg.data(), jpg.size(), f.decoded);
    benchmark::DoNotOptimize(f.decoded.data);
  }
}
void floor_camera(benchmark::State& state) {
  Floor f;
  for (auto _ : state) {
    cv::cvtColor(webcam_picture(), f.i420, cv::COLOR_BGR2YUV_I420);
    benchmark::DoNotOptimize(f.i420.data);
  }
}
void floor_preview(benchmark::State& state) {
  Floor f;
  for (auto _ : state) {
    cv::resize(webcam_picture(), f.small, f.small.size());
    benchmark::DoNotOptimize(f.tj.encode(f.small, kPreviewQuality, f.tj.preview));
  }
}

// The step each pair times, and its path and floor benchmarks.
struct Step {
  const char* name;
  void (*path)(benchmark::State&);
  void (*floor)(benchmark::State&);
};
constexpr Step kSteps[] = {
    {"whole frame", path_frame, floor_frame},
    {"JPEG 80 encode", path_encode, floor_encode},
    {"JPEG decode", path_decode, floor_decode},
    {"BGR to I420", path_camera, floor_camera},
    {"preview 320x240 q55", path_preview, floor_preview},
};

// Keeps the fastest repetition of each benchmark, in processor time of the
// whole process: on a shared machine the others are slowed by whatever else
// runs.
class FastestRuns : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.aggregate_name == "min") fastest_ms[run.run_name.function_name] = run.GetAdjustedCPUTime();
  }
  std::map<std::string, double> fastest_ms;
};

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using namespace velmora::bench;
  auto out = take_out_flag(argc, argv);
  // As in the program: OpenCV's calls run on the thread that makes them.
  cv::setNumThreads(0);
  // Repetitions of the path and of the floor take turns, so that a busy
  // moment of the machine does not fall on one side only.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);

  auto min_of = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  for (const auto& step : kSteps) {
    for (auto [side, fn] : {std::pair{"path", step.path}, std::pair{"floor", step.floor}}) {
      benchmark::RegisterBenchmark((std::string(side) + ": " + step.name).c_str(), fn)
          ->Unit(benchmark::kMillisecond)
          ->MeasureProcessCPUTime()
          ->MinTime(0.3)
          ->Repetitions(15)
          ->ComputeStatistics("min", min_of)
          ->ReportAggregatesOnly(true);
    }
  }
  benchmark::Initialize(&n, args.data());
  FastestRuns reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::vector<Row> rows;
  const std::string group = "per-frame client";
  for (const auto& step : kSteps) {
    auto path = reporter.fastest_ms.find(std::string("path: ") + step.name);
    auto floor = reporter.fastest_ms.find(std::string("floor: ") + step.name);
    if (path == reporter.fastest_ms.end() || floor == reporter.fastest_ms.end()) continue;
    bool whole = step.path == path_frame;
    rows.push_back(figure(group, std::string(step.name) + ": path", path->second, "ms"));
    rows.push_back(figure(group, std::string(step.name) + ": floor", floor->second, "ms"));
    double ratio = path->second / floor->second;
    rows.push_back(whole ? at_most(group, "whole frame: path / floor", ratio, "ratio", 1.10, "<= 1.10")
                         : figure(group, std::string(step.name) + ": path / floor", ratio, "ratio"));
  }
  return report(rows, out) ? 0 : 1;
}
