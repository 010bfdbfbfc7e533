// The control API under concurrent keep-alive load: GET "/api/status" from
// the real program, idle and with a live "gpu" session, against a peer that
// serves the same answer from Python's ThreadingHTTPServer, in the same run.
// Three rounds; each figure is the median of the rounds.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <vector>

#include "keepalive_load.h"
#include "live_rig.h"
#include "result_file.h"
#include "support/scratch_dir.h"

using namespace velmora;
using namespace velmora::bench;

namespace {

constexpr int kRounds = 3;
constexpr auto kPeerStartWait = std::chrono::seconds(20);
constexpr auto kPeerEndWait = std::chrono::seconds(10);
constexpr double kRateRatioTarget = 20;
// A live session leaves the tail alone when its 99th percentile is within
// half as much again as idle's, or within a millisecond of it: below a
// millisecond the machine's own noise decides.
constexpr double kTailRatioTarget = 1.5;
constexpr double kTailSlackMs = 1.0;

struct Round {
  LoadFigures idle, live, peer;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double median_of(const std::vector<Round>& rounds, F figure) {
  std::vector<double> v;
  for (const auto& r : rounds) v.push_back(figure(r));
  return median(v);
}

// The peer's process, started on the answer it is to serve.
class Peer {
 public:
  explicit Peer(const std::string& body) {
    dir_.write("status.json", body);
    process_ = std::make_unique<test::Process>(
        VELMORA_PYTHON3, std::vector<std::string>{VELMORA_STATUS_PEER, (dir_ / "status.json").string()},
        test::base_environment());
    while (auto line = process_->stderr_line(kPeerStartWait)) {
      std::istringstream words(*line);
      std::string name, ready;
      words >> name >> ready >> port_;
      if (ready == "ready") return;
    }
    port_ = 0;
  }
  ~Peer() {
    process_->signal(SIGTERM);
    process_->wait(kPeerEndWait);
  }
  std::uint16_t port() const { return port_; }

 private:
  test::ScratchDir dir_;
  std::unique_ptr<test::Process> process_;
  std::uint16_t port_ = 0;
};

Result<LoadFigures> load(std::uint16_t port, const char* what, int round) {
  LoadPlan plan;
  plan.port = port;
  auto f = run_load(plan);
  if (f)
    std::fprintf(stderr, "round %d %-22s %9.0f req/s  p50 %.3f ms  p99 %.3f ms\n", round, what, f->requests_per_s,
                 f->p50_ms, f->p99_ms);
  return f;
}

Result<std::vector<Row>> measure(LiveRig& rig) {
  using R = Result<std::vector<Row>>;
  if (auto up = rig.start_app(); !up) return R::fail(up.error());
  if (auto signed_up = rig.sign_up_with_persona(); !signed_up) return R::fail(signed_up.error());

  std::vector<Round> rounds;
  std::unique_ptr<Peer> peer;
  for (int i = 1; i <= kRounds; ++i) {
    Round r;
    auto idle = load(rig.port(), "velmora, idle", i);
    if (!idle) return R::fail(idle.error());
    r.idle = *idle;
    if (auto live = rig.start_session(); !live) return R::fail(live.error());
    auto live = load(rig.port(), "velmora, session live", i);
    if (!live) return R::fail(live.error());
    r.live = *live;
    if (!peer) {
      // The peer serves the very answer the program gave while live.
      auto status = rig.get("/api/status");
      if (!status) return R::fail(status.error());
      peer = std::make_unique<Peer>(dump_ascii(*status));
      if (!peer->port()) return R::fail("the Python peer did not start");
    }
    if (auto stopped = rig.stop_session(); !stopped) return R::fail(stopped.error());
    auto theirs = load(peer->port(), "Python ThreadingHTTPServer", i);
    if (!theirs) return R::fail(theirs.error());
    r.peer = *theirs;
    rounds.push_back(r);
  }
  if (auto stopped = rig.stop_app(); !stopped) return R::fail(stopped.error());

  const std::string g = "control API";
  double rate_ratio = median_of(rounds, [](const Round& r) { return r.live.requests_per_s / r.peer.requests_per_s; });
  double tail_ratio = median_of(rounds, [](const Round& r) { return r.live.p99_ms / r.idle.p99_ms; });
  double tail_gap_ms = median_of(rounds, [](const Round& r) { return r.live.p99_ms - r.idle.p99_ms; });
  std::vector<Row> rows = {
      figure(g, "GET /api/status, session live (32 keep-alive connections)",
             median_of(rounds, [](const Round& r) { return r.live.requests_per_s; }), "req/s"),
      figure(g, "GET /api/status, idle", median_of(rounds, [](const Round& r) { return r.idle.requests_per_s; }), "req/s"),
      figure(g, "peer: Python ThreadingHTTPServer, same answer",
             median_of(rounds, [](const Round& r) { return r.peer.requests_per_s; }), "req/s"),
      at_least(g, "rate, session live / peer", rate_ratio, "x", kRateRatioTarget, ">= 20"),
      figure(g, "p99 latency, session live", median_of(rounds, [](const Round& r) { return r.live.p99_ms; }), "ms"),
      figure(g, "p99 latency, idle", median_of(rounds, [](const Round& r) { return r.idle.p99_ms; }), "ms"),
      figure(g, "p99 latency, peer", median_of(rounds, [](const Round& r) { return r.peer.p99_ms; }), "ms"),
      {g, "p99 latency, session live / idle", tail_ratio, "x", "<= 1.5, or live within 1 ms of idle",
       tail_ratio <= kTailRatioTarget || tail_gap_ms <= kTailSlackMs},
  };
  return R::ok(std::move(rows));
}

}  // namespace

int main(int argc, char** argv) { return rig_main("bench_control_api", argc, argv, measure); }
