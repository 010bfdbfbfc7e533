// What the real program costs the machine: the time from its start to its
// first answered request, its peak memory idle and during a live "gpu"
// session, and its threads and open files before, during and after a
// session.

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "live_rig.h"
#include "proc_figures.h"
#include "result_file.h"

using namespace velmora;
using namespace velmora::bench;
using namespace std::chrono_literals;

namespace {

constexpr int kStarts = 5;
constexpr auto kLive = 10s;
constexpr auto kSettle = 10s;  // the most a stop may take to give its threads and files back
constexpr double kPeakTargetMb = 80;
constexpr int kIdleSamples = 10;
constexpr auto kSamplePeriod = 100ms;

void show(const char* when, const ProcFigures& f) {
  std::fprintf(stderr, "%-10s threads %3d  open files %3d  VmHWM %6.1f MB  VmRSS %6.1f MB\n", when, f.threads,
               f.open_files, f.peak_rss_mb, f.rss_mb);
}

Result<std::vector<Row>> measure(LiveRig& rig) {
  using R = Result<std::vector<Row>>;

  std::vector<double> start_ms;
  for (int i = 0; i < kStarts; ++i) {
    auto up = rig.start_app();
    if (!up) return R::fail(up.error());
    start_ms.push_back(up->count());
    std::fprintf(stderr, "start-up %d: %.1f ms\n", i + 1, up->count());
    if (i + 1 < kStarts)
      if (auto stopped = rig.stop_app(); !stopped) return R::fail(stopped.error());
  }
  std::sort(start_ms.begin(), start_ms.end());

  if (auto signed_up = rig.sign_up_with_persona(); !signed_up) return R::fail(signed_up.error());
  // The fewest threads and files of a second: a request thread or the
  // backend client's name lookup may be ending just then.
  auto idle = read_proc(rig.app_pid());
  for (int i = 0; idle && i < kIdleSamples; ++i) {
    std::this_thread::sleep_for(kSamplePeriod);
    auto now = read_proc(rig.app_pid());
    if (!now) return R::fail(now.error());
    now->threads = std::min(now->threads, idle->threads);
    now->open_files = std::min(now->open_files, idle->open_files);
    idle = now;
  }
  if (!idle) return R::fail(idle.error());
  show("idle", *idle);

  if (auto live = rig.start_session(); !live) return R::fail(live.error());
  std::this_thread::sleep_for(kLive);
  auto live = read_proc(rig.app_pid());
  if (!live) return R::fail(live.error());
  show("live", *live);

  if (auto stopped = rig.stop_session(); !stopped) return R::fail(stopped.error());
  // The workers end on their own after the stop: give them their time. The
  // backend client's kept-alive connection may close meanwhile, so fewer
  // than idle count as back.
  auto after = read_proc(rig.app_pid());
  for (auto until = std::chrono::steady_clock::now() + kSettle;
       after && (after->threads > idle->threads || after->open_files > idle->open_files) &&
       std::chrono::steady_clock::now() < until;
       after = read_proc(rig.app_pid()))
    std::this_thread::sleep_for(kSamplePeriod);
  if (!after) return R::fail(after.error());
  show("stopped", *after);
  if (auto stopped = rig.stop_app(); !stopped) return R::fail(stopped.error());

  const std::string g = "footprint";
  auto idle_count = [](const char* rel, int n) { return std::string(rel) + " idle (" + std::to_string(n) + ")"; };
  std::vector<Row> rows = {
      figure(g, "start-up to the first answered request", start_ms[start_ms.size() / 2], "ms"),
      figure(g, "peak memory (VmHWM), idle", idle->peak_rss_mb, "MB"),
      below(g, "peak memory (VmHWM), live gpu session", live->peak_rss_mb, "MB", kPeakTargetMb, "< 80"),
      figure(g, "resident memory after the stop", after->rss_mb, "MB"),
      figure(g, "threads, idle", idle->threads, ""),
      figure(g, "threads, session live", live->threads, ""),
      at_most(g, "threads, after the stop", after->threads, "", idle->threads, idle_count("<=", idle->threads)),
      figure(g, "open files, idle", idle->open_files, ""),
      figure(g, "open files, session live", live->open_files, ""),
      at_most(g, "open files, after the stop", after->open_files, "", idle->open_files,
              idle_count("<=", idle->open_files)),
  };
  return R::ok(std::move(rows));
}

}  // namespace

int main(int argc, char** argv) { return rig_main("bench_footprint", argc, argv, measure); }
