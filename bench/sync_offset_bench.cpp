// Picture and voice in step: the whole engine live against the test backend,
// the face and voice services in child processes answering after a delay, a
// webcam of this benchmark's own that flashes every two seconds, and a
// microphone that clicks at the very instant of each flash's first frame.
// The flash is time-stamped where the picture leaves the program (the
// virtual camera's send) and the click where the voice reaches the cable (the
// recorded monitor of a PulseAudio null sink, as a call program hears it).
// The offset is the voice's arrival less the picture's, with automatic sync
// off and then on, once the steering has come to rest; beside it the voice's
// whole way from the microphone to the cable, and what the status's
// "etapas" say of the same moments.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/clock.h"
#include "common/event.h"
#include "engine/engine.h"
#include "platform/virtual_camera.h"
#include "platform/webcam.h"
#include "pulse_cable.h"
#include "result_file.h"
#include "service_child.h"
#include "support/base64.h"
#include "support/scratch_dir.h"
#include "support/test_backend.h"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBlocksPerEvent = 4;  // a flash and a click every two seconds
constexpr double kFlashS = 0.15;            // bright frames for this long: some pass a full send window
constexpr std::size_t kClickSamples = 80;   // 5 ms
constexpr double kFrameS = 1.0 / platform::webcam_fps;
// How long after its instant a click is looked for at the cable, and a
// flash at the virtual camera: the longest way there is well inside, and
// the next event comes later.
constexpr double kArrivalWithinS = 1.8;
// Automatic sync is at rest once its delay moved less than this over the
// last second; while it heads somewhere it moves a frame interval a second.
constexpr double kRestMs = 0.25 * kFrameIntervalMs;
constexpr auto kRestWindow = 1s;
constexpr auto kSettleLimit = 90s;
constexpr auto kPoll = 200ms;
constexpr auto kLiveWait = 60s;
// The cable's own part settles at each stream's start, and drifts over the
// sound server's life: measured over several starts before each session.
constexpr std::size_t kCableStarts = 3;
constexpr std::size_t kCableBlocks = 6;

double seconds_of(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The flashes the feeder schedules and the times the webcam showed them.
class Flashes {
 public:
  void schedule(double at_s) {
    std::lock_guard g(m_);
    at_s_.push_back(at_s);
    shown_s_.push_back(std::nullopt);
  }
  // Whether a frame of `t` is bright; the first bright frame of a flash is
  // its instant.
  bool bright(double t) {
    std::lock_guard g(m_);
    for (std::size_t k = at_s_.size(); k-- > 0;) {
      if (t < at_s_[k]) continue;
      if (t >= at_s_[k] + kFlashS) return false;
      if (!shown_s_[k]) shown_s_[k] = t;
      return true;
    }
    return false;
  }
  std::optional<double> shown(std::size_t k) const {
    std::lock_guard g(m_);
    return shown_s_.at(k);
  }

 private:
  mutable std::mutex m_;
  std::vector<double> at_s_;
  std::vector<std::optional<double>> shown_s_;
};

// A webcam at 30 frames a second, dark but for the flashes.
class FlashWebcam final : public platform::Webcam {
 public:
  explicit FlashWebcam(Flashes& flashes)
      : flashes_(flashes),
        dark_(platform::webcam_height_px, platform::webcam_width_px, CV_8UC3, cv::Scalar(40, 40, 40)),
        bright_(platform::webcam_height_px, platform::webcam_width_px, CV_8UC3, cv::Scalar(250, 250, 250)) {}

  platform::WebcamRead read(cv::Mat& frame) override {
    if (next_s_ == 0) next_s_ = now_s();
    // Paced as a camera is: the read waits for the next frame's time.
    if (released_.wait_for(std::chrono::duration<double>(std::max(0.0, next_s_ - now_s()))))
      return platform::WebcamRead::released();
    const double t = now_s();
    next_s_ = std::max(next_s_ + kFrameS, t);
    (flashes_.bright(t) ? bright_ : dark_).copyTo(frame);
    return platform::WebcamRead::frame();
  }
  void release() override { released_.set(); }

 private:
  Flashes& flashes_;
  const cv::Mat dark_, bright_;
  Event released_;
  double next_s_ = 0;  // the one reader's own
};

// Notes when a flash's first bright frame leaves for the call program.
class FlashCamera final : public platform::VirtualCamera {
 public:
  bool send(const cv::Mat& bgr) override {
    const double t = now_s();
    const bool bright = !bgr.empty() && bgr.at<cv::Vec3b>(bgr.rows / 2, bgr.cols / 2)[1] > 128;
    std::lock_guard g(m_);
    if (bright && !last_bright_) arrivals_s_.push_back(t);
    last_bright_ = bright;
    return true;
  }
  void close() override {}
  std::vector<double> arrivals_s() const {
    std::lock_guard g(m_);
    return arrivals_s_;
  }

 private:
  mutable std::mutex m_;
  bool last_bright_ = false;
  std::vector<double> arrivals_s_;
};

class FlashCameraFacility final : public platform::VirtualCameraFacility {
 public:
  std::string name() const override { return "câmera do benchmark"; }
  Result<Done> probe() const override { return Result<Done>::ok({}); }
  Result<std::shared_ptr<platform::VirtualCamera>> open(const std::string&, int, int, int) const override {
    return Result<std::shared_ptr<platform::VirtualCamera>>::ok(camera);
  }
  std::shared_ptr<FlashCamera> camera = std::make_shared<FlashCamera>();
};

// The microphone: a block every half second, handed over when a real one
// would have finished it. Every few blocks a flash is scheduled inside the
// block, and the click put where the webcam showed it; the instants of
// these events, flash and click together, go to `instants_s`, read once the
// feeder has ended.
void feed_events(std::stop_token stop, const test::MicPipe& mic, Flashes& flashes, std::vector<double>& instants_s) {
  std::vector<float> block(kBlock);
  auto due = std::chrono::steady_clock::now();
  std::size_t s = 0;
  for (std::size_t k = 0; !stop.stop_requested(); ++k) {
    const double start_s = seconds_of(due);
    std::optional<std::size_t> event;
    if (k % kBlocksPerEvent == 0) {
      const std::size_t e = k / kBlocksPerEvent;
      // The flash falls at a place of its own in the block, early enough for
      // its first frame to be shown before the block ends.
      flashes.schedule(start_s + 0.04 + static_cast<double>((e * 83) % 260) / 1000.0);
      event = e;
    }
    due += std::chrono::milliseconds(500);
    std::this_thread::sleep_until(due);
    std::optional<std::size_t> click_at;
    if (event)
      if (auto shown = flashes.shown(*event)) {
        auto at = static_cast<std::size_t>(std::lround((*shown - start_s) * kRate));
        if (at + kClickSamples <= kBlock) {
          click_at = at;
          instants_s.push_back(start_s + static_cast<double>(at) / kRate);
        }
      }
    for (std::size_t i = 0; i < kBlock; ++i, ++s)
      block[i] = click_at && i >= *click_at && i < *click_at + kClickSamples ? kClick : tone(s);
    mic.give(block);
  }
}

// The first of `times` within the arrival window after `instant`.
std::optional<double> arrival_after(const std::vector<double>& times, double instant) {
  auto it = std::lower_bound(times.begin(), times.end(), instant);
  if (it == times.end() || *it > instant + kArrivalWithinS) return std::nullopt;
  return *it;
}

// What the status said during a phase, every second.
struct StatusReadings {
  std::vector<Json> status;
  // The median of the figure at `pointer` ("/etapas/voz/total", say).
  double median(const char* pointer) const {
    std::vector<double> v;
    for (const auto& s : status) v.push_back(s.at(Json::json_pointer(pointer)).get<double>());
    return percentile(v, 0.5);
  }
};

struct Phase {
  double from_s = 0, to_s = 0;
  StatusReadings readings;
};

// One pair of service delays, from the session's start to its stop.
struct Run {
  std::string label;
  int face_ms = 0, voice_ms = 0;
  Phase off, on;
  double settle_s = -1;  // below 0: never came to rest
  std::int64_t delay_on_ms = 0;
  double live_s = 0, stopped_s = 0;
  std::vector<double> instants_s, flash_arrivals_s;
  // The blocks' ends of a client that adds nothing, stream start by start.
  std::vector<std::vector<double>> cable_finished_s = std::vector<std::vector<double>>(kCableStarts);
};

// Waits `span`, reading the status every second.
void watch(Engine& eng, std::chrono::seconds span, Phase& phase) {
  phase.from_s = now_s();
  for (auto s = 0s; s < span; s += 1s) {
    std::this_thread::sleep_for(1s);
    phase.readings.status.push_back(eng.status());
  }
  phase.to_s = now_s();
}

// A persona with a face and a voice, and no video delay of its own.
Json persona(const std::vector<std::uint8_t>& face_jpg) {
  const std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  return Json{{"id", "p1"}, {"nome", "Bench"}, {"face_data", "data:image/jpeg;base64," + test::base64_of(face_jpg)},
              {"voice_data", test::base64_of(wav)}};
}

void run_pair(Run& run, const test::MicPipe& mic, std::chrono::seconds phase_span) {
  ServiceChild face(run.face_ms), voice(run.voice_ms);
  test::ScratchDir dir("bench-sync");
  // The backend's authority and each service's, trusted together.
  std::string bundle;
  for (const auto& file : {test::TestCa::shared().ca_file(), face.ca_file(), voice.ca_file()}) {
    std::ifstream in(file);
    bundle.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto ca_bundle = dir.write("authorities.pem", bundle);

  test::TestBackend tb;
  using test::Reply;
  std::vector<std::uint8_t> face_jpg;
  cv::imencode(".jpg", cv::Mat(240, 320, CV_8UC3, cv::Scalar(30, 90, 180)), face_jpg);
  tb.on("POST", "/auth/login", Reply::json({{"api_key", "chave-bench"}, {"email", "bench@exemplo.com"}, {"creditos", 100}}));
  tb.on("GET", "/personas/p1", Reply::json(persona(face_jpg)));
  tb.on("POST", "/session/start", Reply::json({{"session_id", 1}}));
  tb.on("GET", "/session/1", Reply::json({{"status", "pronto"}, {"rosto_url", face.base_url()},
                                          {"voz_url", voice.base_url()}, {"creditos", 100}}));
  tb.on("POST", "/session/1/heartbeat", Reply::json({{"creditos", 100}}));
  tb.on("POST", "/session/1/stop", Reply::json({{"creditos_restantes", 100}}));

  Flashes flashes;
  auto facility = std::make_shared<FlashCameraFacility>();
  Constants c;
  c.BACKEND = tb.base_url();
  c.KEYFILE = dir / ".velmora_key";
  c.CA_FILE = ca_bundle;
  c.VCAM = facility;
  c.TEM_VCAM = true;
  EngineHooks hooks;
  hooks.listar_cameras = nullptr;
  hooks.open_webcam = [&flashes](int) {
    return Result<std::shared_ptr<platform::Webcam>>::ok(std::make_shared<FlashWebcam>(flashes));
  };
  Engine eng(c, hooks);
  if (eng.auth("login", "bench@exemplo.com", "segredo")["ok"] != true) throw std::runtime_error("login refused");
  (void)eng.sync(0, 0);
  (void)eng.set_sync_auto(false);
  auto started = eng.start("p1", 0, kMic, "gpu");
  if (!started || (*started)["ok"] != true) throw std::runtime_error("the session did not start");
  for (auto until = std::chrono::steady_clock::now() + kLiveWait; eng.status()["state"] != "live";) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("not live: " + eng.status().dump());
    std::this_thread::sleep_for(20ms);
  }
  run.live_s = now_s();
  mic.drain();
  std::jthread feeder([&](std::stop_token st) { feed_events(st, mic, flashes, run.instants_s); });

  // Both paths fill the stages' window before anything counts.
  std::this_thread::sleep_for(6s);
  watch(eng, phase_span, run.off);

  // Switched on; at rest once the delay stays where the last second had it.
  const auto on_at = std::chrono::steady_clock::now();
  (void)eng.set_sync_auto(true);
  std::vector<std::int64_t> delays;
  const auto per_window = static_cast<std::size_t>(kRestWindow / kPoll);
  while (std::chrono::steady_clock::now() - on_at < kSettleLimit) {
    std::this_thread::sleep_for(kPoll);
    delays.push_back(eng.controls().video_delay_ms());
    if (delays.size() > per_window &&
        std::abs(static_cast<double>(delays.back() - delays[delays.size() - 1 - per_window])) < kRestMs &&
        delays.back() > 0) {
      run.settle_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - on_at - kRestWindow).count();
      break;
    }
  }
  watch(eng, phase_span, run.on);
  run.delay_on_ms = eng.controls().video_delay_ms();

  run.stopped_s = now_s();
  (void)eng.parar();
  feeder.request_stop();
  feeder.join();
  mic.drain();
  run.flash_arrivals_s = facility->camera->arrivals_s();
}

// The rows of one pair of delays, from the cable's recording.
// `click_read_s`: the clicks by the times the recorder read them, an upper
// bound of their arrival.
void rows_of(const Run& run, const Recording& at_cable, const std::vector<double>& click_s,
             const std::vector<double>& click_read_s, std::vector<Row>& rows) {
  const std::string group = "picture and voice in step, " + run.label;
  struct Measured {
    std::vector<double> offset_ms, voice_ms, picture_ms, voice_read_ms;
    std::size_t given = 0;
  };
  auto measure = [&](const Phase& p) {
    Measured m;
    for (double t : run.instants_s) {
      // Only events whose arrivals the phase still saw.
      if (t < p.from_s || t + kArrivalWithinS > p.to_s) continue;
      ++m.given;
      auto voice = arrival_after(click_s, t);
      auto picture = arrival_after(run.flash_arrivals_s, t);
      if (!voice || !picture) continue;
      m.voice_ms.push_back((*voice - t) * 1000);
      if (auto read = arrival_after(click_read_s, t)) m.voice_read_ms.push_back((*read - t) * 1000);
      m.picture_ms.push_back((*picture - t) * 1000);
      m.offset_ms.push_back((*voice - *picture) * 1000);
    }
    return m;
  };
  auto off = measure(run.off), on = measure(run.on);
  // Block end to the cable for a client that adds nothing, just before.
  std::vector<double> per_start_ms;
  for (const auto& finished_s : run.cable_finished_s)
    per_start_ms.push_back(percentile(latencies_ms(at_cable, finished_s), 0.5));
  const double cable_ms = percentile(per_start_ms, 0.5);
  auto abs_of = [](std::vector<double> v) {
    for (double& x : v) x = std::abs(x);
    return v;
  };
  const double on_median = percentile(on.offset_ms, 0.5);
  const double voice_median = percentile(on.voice_ms, 0.5);
  const double service_ms = run.on.readings.median("/etapas/voz/servico");
  const double block_ms = 1000.0 * kBlock / kRate;

  rows.push_back(figure(group, "offset median, sync off (voice after picture)", percentile(off.offset_ms, 0.5), "ms"));
  rows.push_back(figure(group, "offset p95 of |offset|, sync off", percentile(abs_of(off.offset_ms), 0.95), "ms"));
  rows.push_back(run.settle_s >= 0 ? figure(group, "automatic sync at rest after", run.settle_s, "s")
                                   : Row{group, "automatic sync at rest after", -1, "s", "at rest", false});
  rows.push_back(figure(group, "video delay automatic sync set", static_cast<double>(run.delay_on_ms), "ms"));
  rows.push_back(Row{group, "offset median, sync on", on_median, "ms", "|x| <= 40", std::abs(on_median) <= 40});
  rows.push_back(figure(group, "offset p95 of |offset|, sync on", percentile(abs_of(on.offset_ms), 0.95), "ms"));
  rows.push_back(figure(group, "voice total median (click at the microphone to the cable)", voice_median, "ms"));
  rows.push_back(figure(group, "voice total p95", percentile(on.voice_ms, 0.95), "ms"));
  rows.push_back(figure(group, "voice total median by the recorder's reads (an upper bound)",
                        percentile(on.voice_read_ms, 0.5), "ms"));
  rows.push_back(figure(group, "voice service round trip (etapas voz.servico)", service_ms, "ms"));
  // Where the program says the voice's time goes beyond the service.
  for (const char* stage : {"bloco", "atraso", "saida"})
    rows.push_back(figure(group, std::string("etapas voz.") + stage,
                          run.on.readings.median(("/etapas/voz/" + std::string(stage)).c_str()), "ms"));
  rows.push_back(figure(group, "the cable's own part (block end to cable, no client; median of " +
                                   std::to_string(kCableStarts) + " stream starts)",
                        cable_ms, "ms"));
  rows.push_back(figure(group, "the cable's own part, spread over the starts (max - min)",
                        *std::max_element(per_start_ms.begin(), per_start_ms.end()) -
                            *std::min_element(per_start_ms.begin(), per_start_ms.end()),
                        "ms"));
  rows.push_back(figure(group, "voice total beyond block + service", voice_median - block_ms - service_ms, "ms"));
  rows.push_back(at_most(group, "what the program adds (beyond block + service + the cable's own part)",
                         voice_median - block_ms - service_ms - cable_ms, "ms", 30, "<= 30"));
  rows.push_back(figure(group, "picture total median, sync on (flash to virtual camera)", percentile(on.picture_ms, 0.5),
                        "ms"));
  rows.push_back(figure(group, "etapas voz.total less measured", run.on.readings.median("/etapas/voz/total") - voice_median, "ms"));
  rows.push_back(figure(group, "etapas video.total less measured",
                        run.on.readings.median("/etapas/video/total") - percentile(on.picture_ms, 0.5), "ms"));
  rows.push_back(figure(group, "etapas diferenca less measured offset, sync off",
                        run.off.readings.median("/etapas/diferenca") - percentile(off.offset_ms, 0.5), "ms"));
  rows.push_back(figure(group, "etapas diferenca less measured offset, sync on",
                        run.on.readings.median("/etapas/diferenca") - on_median, "ms"));
  rows.push_back(figure(group, "frames a second at the virtual camera (status fps)", run.on.readings.median("/fps"),
                        "fps"));
  const double given = static_cast<double>(off.given + on.given);
  rows.push_back(figure(group, "events measured / given",
                        given > 0 ? static_cast<double>(off.offset_ms.size() + on.offset_ms.size()) / given : 0, "ratio"));
  // The tone runs on from the first block to the stop: a gap in it is an underrun.
  auto first = static_cast<std::size_t>(std::lower_bound(at_cable.read_s.begin(), at_cable.read_s.end(), run.live_s + 2) -
                                        at_cable.read_s.begin());
  auto last = static_cast<std::size_t>(std::lower_bound(at_cable.read_s.begin(), at_cable.read_s.end(), run.stopped_s) -
                                       at_cable.read_s.begin());
  std::vector<float> heard(at_cable.samples.begin() + static_cast<std::ptrdiff_t>(first * kPiece),
                           at_cable.samples.begin() + static_cast<std::ptrdiff_t>(last * kPiece));
  const int underruns = gaps(heard);
  rows.push_back(Row{group, "underruns at the cable", static_cast<double>(underruns), "count", "0", underruns == 0});
}

}  // namespace
}  // namespace velmora::bench

int run(int argc, char** argv);

int main(int argc, char** argv) { return velmora::bench::relay_main("bench_sync_offset", argc, argv, run); }

int run(int argc, char** argv) {
  using namespace velmora;
  using namespace velmora::bench;
  auto out = take_out_flag(argc, argv);
  int phase_s = 20;
  if (argc == 3 && std::string(argv[1]) == "--phase-seconds") {
    phase_s = std::stoi(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "bench_sync_offset: [--out FILE] [--phase-seconds S]\n");
    return 2;
  }
  // Before any thread of this process: PortAudio reads the home's devices now.
  test::PortAudioHome<PulseHome> audio;
  if (!audio.audio_started()) {
    std::fprintf(stderr, "bench_sync_offset: %s\n", audio.audio_error().c_str());
    return 1;
  }
  std::vector<Run> runs(4);
  const std::tuple<const char*, int, int> pairs[] = {
      {"services 0 ms", 0, 0}, {"services 100 ms", 100, 100}, {"services 300 ms", 300, 300}, {"face 100 ms, voice 300 ms", 100, 300}};
  for (std::size_t i = 0; i < runs.size(); ++i) std::tie(runs[i].label, runs[i].face_ms, runs[i].voice_ms) = pairs[i];
  Recording at_cable;
  std::atomic<bool> done{false};
  {
    std::jthread recorder([&] { record(device_named(kCableMonitor, true), done, at_cable); });
    // PulseAudio settles the sink's latency over the first streams it
    // plays: a few seconds of tone go first, unmeasured. Before each
    // session, the cable's own part: each block handed to a stream of its
    // own the moment it is finished, by nothing else, with no margin.
    auto bare = [&](std::size_t blocks, std::vector<double>& finished_s) {
      auto cable = AudioOutput::open(device_named(kCable, false), kRate);
      if (!cable) throw std::runtime_error("cable: " + cable.error());
      feed(blocks, finished_s, [&](const std::vector<float>& b) { (void)(*cable)->write(b); });
      std::this_thread::sleep_for(1s);
    };
    std::vector<double> ignored;
    bare(8, ignored);
    for (auto& r : runs) {
      std::fprintf(stderr, "bench_sync_offset: %s\n", r.label.c_str());
      for (auto& finished_s : r.cable_finished_s) bare(kCableBlocks, finished_s);
      run_pair(r, audio.mic(), std::chrono::seconds(phase_s));
    }
    std::this_thread::sleep_for(1s);
    done = true;
  }
  auto piece_s = at_cable.heard_s();
  std::vector<double> click_s, click_read_s;
  for (std::size_t c : clicks(at_cable.samples)) {
    click_s.push_back(time_of(piece_s, c));
    click_read_s.push_back(time_of(at_cable.read_s, c));
  }
  std::vector<Row> rows;
  for (const auto& r : runs) rows_of(r, at_cable, click_s, click_read_s, rows);
  return report(rows, out) ? 0 : 1;
}
