// The voice relay end to end on a paced cable. The microphone is an ALSA file
// device reading a pipe, into which the benchmark puts each half-second block
// at the moment a real microphone would have finished it; the cable is a null
// sink of a PulseAudio server of this run's own, reached through ALSA's pulse
// plugin as a Linux user's cable is, and the benchmark records its monitor.
// The engine's voice workers take the blocks through the test voice service
// (a child process answering each block with itself at once) to the cable.
// Every other block carries a loud click at a place of its own within it: the
// click's time at the cable, less the block's finishing time and the click's
// place in it, is what the client adds. A gap in the tone is an underrun.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "devices/audio_devices.h"
#include "devices/audio_stream.h"
#include "engine/audio_pipes.h"
#include "engine/live_controls.h"
#include "engine/voice_relay.h"
#include "engine/pcm.h"
#include "engine/ws_stream.h"
#include "pulse_cable.h"
#include "result_file.h"
#include "service_child.h"

int run(int argc, char** argv);

int main(int argc, char** argv) { return velmora::bench::relay_main("bench_voice_relay", argc, argv, run); }

int run(int argc, char** argv) {
  using namespace velmora;
  using namespace velmora::bench;
  using namespace std::chrono_literals;
  auto out = take_out_flag(argc, argv);
  double seconds = 60;
  if (argc == 3 && std::string(argv[1]) == "--seconds") {
    seconds = std::stod(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "bench_voice_relay: [--out FILE] [--seconds S]\n");
    return 2;
  }

  ServiceChild service(0);
  // Before any thread of this process: PortAudio reads the home's devices now.
  test::PortAudioHome<PulseHome> audio;
  if (!audio.audio_started()) {
    std::fprintf(stderr, "bench_voice_relay: %s\n", audio.audio_error().c_str());
    return 1;
  }
  StreamOptions options;
  options.ca_file = service.ca_file();
  auto stream = open_stream(service.stream_url(), options);
  if (!stream) {
    std::fprintf(stderr, "bench_voice_relay: no stream: %s\n", stream.error().c_str());
    return 1;
  }
  Event stop;
  LiveControls controls;
  RelayFigures figures;
  VoiceRelay relay(VoiceRelay::Wiring{kMic, *stream, device_named(kCable, false), kVoiceSampleRate, controls.voice(), figures},
                   WorkerContext(stop, [](const std::string& why) { std::fprintf(stderr, "%s\n", why.c_str()); }));

  Recording at_cable;
  std::vector<double> floor_finished_s, finished_s;
  std::atomic<bool> done{false};
  const auto blocks = static_cast<std::size_t>(seconds / kBlockS);
  const std::size_t floor_blocks = 20;
  double relay_from_s = 0, floor_from_s = 0, bare_from_s = 0;
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] { record(device_named(kCableMonitor, true), done, at_cable); });
    // PulseAudio settles the sink's latency over the first streams it
    // plays: a few seconds of the floor's kind go first, unmeasured.
    {
      auto cable = AudioOutput::open(device_named(kCable, false), kRate);
      if (!cable) throw std::runtime_error("cable: " + cable.error());
      std::vector<double> ignored;
      feed(8, ignored, [&](const std::vector<float>& b) { (void)(*cable)->write(b); });
      std::this_thread::sleep_for(1000ms);
    }
    relay_from_s = now_s();
    for (auto worker : {&VoiceRelay::_a_cap, &VoiceRelay::_a_recv, &VoiceRelay::_a_play})
      threads.emplace_back([&relay, worker] { (relay.*worker)(); });
    feed(blocks, finished_s, [&](const std::vector<float>& b) { audio.mic().give(b); });
    // The last blocks still on their way reach the cable.
    std::this_thread::sleep_for(1500ms);
    stop.set();
    (*stream)->close();
    // The capture waits in its read: one more block frees it to see the stop.
    audio.mic().give(std::vector<float>(kBlock));
    threads.resize(1);
    // The floor: each block handed to the cable the moment it is finished,
    // through the same kind of stream as the engine's, by nothing else; with
    // the player's margin of silence first, and then without it.
    auto floor_phase = [&](std::size_t margin, std::vector<double>& finished) {
      auto cable = AudioOutput::open(device_named(kCable, false), kRate);
      if (!cable) throw std::runtime_error("cable: " + cable.error());
      bool started = false;
      feed(floor_blocks, finished, [&](const std::vector<float>& b) {
        if (!started) (void)(*cable)->write(std::vector<float>(margin));
        started = true;
        (void)(*cable)->write(b);
      });
      std::this_thread::sleep_for(1500ms);
    };
    floor_from_s = now_s();
    floor_phase(playout_margin_samples(kRate), floor_finished_s);
    bare_from_s = now_s();
    std::vector<double> bare_finished_s;
    floor_phase(0, bare_finished_s);
    done = true;
    threads.clear();
  }

  // The relay's part of the recording, and the floor's after it.
  auto piece_at = [&](double t) {
    return static_cast<std::size_t>(std::lower_bound(at_cable.read_s.begin(), at_cable.read_s.end(), t) -
                                    at_cable.read_s.begin());
  };
  auto part = [&](std::size_t from_piece, std::size_t to_piece) {
    auto s0 = static_cast<std::ptrdiff_t>(from_piece * kPiece), s1 = static_cast<std::ptrdiff_t>(to_piece * kPiece);
    return Recording{{at_cable.samples.begin() + s0, at_cable.samples.begin() + s1},
                     {at_cable.read_s.begin() + static_cast<std::ptrdiff_t>(from_piece),
                      at_cable.read_s.begin() + static_cast<std::ptrdiff_t>(to_piece)}};
  };
  Recording relay_part = part(piece_at(relay_from_s), piece_at(floor_from_s));
  Recording floor_part = part(piece_at(floor_from_s), piece_at(bare_from_s));
  Recording bare_part = part(piece_at(bare_from_s), at_cable.read_s.size());
  auto floor_ms = latencies_ms(floor_part, floor_finished_s);
  auto relay_ms = latencies_ms(relay_part, finished_s);
  const double floor_median_ms = percentile(floor_ms, 0.5);
  std::vector<double> added_ms;
  for (double ms : relay_ms) added_ms.push_back(ms - floor_median_ms);
  const double clicked = static_cast<double>((blocks + 1) / 2);

  const std::string group = "voice relay";
  std::vector<Row> rows;
  rows.push_back(figure(group, "floor latency median (block end to cable)", floor_median_ms, "ms"));
  rows.push_back(figure(group, "relay latency median (block end to cable)", percentile(relay_ms, 0.5), "ms"));
  rows.push_back(figure(group, "clicks heard at the cable / given", static_cast<double>(relay_ms.size()) / clicked, "ratio"));
  rows.push_back(below(group, "added latency median", percentile(added_ms, 0.5), "ms", 5, "< 5"));
  rows.push_back(figure(group, "added latency p95", percentile(added_ms, 0.95), "ms"));
  rows.push_back(figure(group, "floor underruns in " + std::to_string(floor_blocks / 2) + " s",
                        gaps(floor_part.samples), "count"));
  rows.push_back(figure(group, "floor underruns without the margin in " + std::to_string(floor_blocks / 2) + " s",
                        gaps(bare_part.samples), "count"));
  int underruns = gaps(relay_part.samples);
  rows.push_back(Row{group, "underruns at the cable in " + std::to_string(static_cast<int>(seconds)) + " s",
                     static_cast<double>(underruns), "count", "0", underruns == 0});
  return report(rows, out) ? 0 : 1;
}
