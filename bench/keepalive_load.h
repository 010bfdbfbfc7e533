#pragma once
// Concurrent keep-alive load on one HTTP route: each connection sends its
// next GET as soon as the answer to the one before is read, as a polling
// panel in many windows would at its fastest.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace velmora::bench {

struct LoadPlan {
  std::uint16_t port = 0;  // on 127.0.0.1
  std::string target = "/api/status";
  int connections = 32;
  int client_threads = 8;
  std::chrono::milliseconds warm_up{500};   // answers in this time are not counted
  std::chrono::milliseconds measure{3000};
};

struct LoadFigures {
  double requests_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::uint64_t answers = 0;  // counted ones
};

// Runs the plan; fails when a connection fails or an answer is not 200.
Result<LoadFigures> run_load(const LoadPlan& plan);

}  // namespace velmora::bench
