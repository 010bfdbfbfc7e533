#pragma once
// The real program as a user runs it, against the demo backend's real
// process: a temporary home with ALSA devices (a microphone fed in real time
// through a named pipe, the cable and the speakers playing into /dev/null),
// the test-pattern webcam and a y4m virtual camera. The benchmarks drive it
// through its control API as the control panel does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "result_file.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace velmora::bench {

// Half-second blocks of a tone into the microphone's pipe, one each half
// second, as a real microphone records; never more than two blocks ahead of
// the reader, so nothing piles up while no session records.
class PacedMicrophone {
 public:
  explicit PacedMicrophone(const std::filesystem::path& pipe);
  ~PacedMicrophone();
  PacedMicrophone(const PacedMicrophone&) = delete;
  PacedMicrophone& operator=(const PacedMicrophone&) = delete;

 private:
  void feed(std::stop_token stop);
  int fd_;
  std::jthread feeder_;  // last: it starts once the pipe is open
};

class LiveRig {
 public:
  // Starts the demo backend; fails when it does not come up.
  static Result<std::unique_ptr<LiveRig>> start();
  ~LiveRig();

  // Starts the program and waits until it answers "/api/status"; gives the
  // time that took.
  Result<std::chrono::duration<double, std::milli>> start_app();
  // Ends the program with SIGTERM and waits for its exit.
  Result<Done> stop_app();
  pid_t app_pid() const { return app_->pid(); }
  std::uint16_t port() const { return port_; }

  // Registers an account with a persona that has a face and a voice, so a
  // session runs every worker.
  Result<Done> sign_up_with_persona();
  // Starts a "gpu" session and waits until it is live and pictures reach
  // the virtual camera.
  Result<Done> start_session();
  // Stops it and waits until the engine is idle; the virtual camera's file
  // goes with it.
  Result<Done> stop_session();

  Result<Json> get(const std::string& path);
  Result<Json> post(const std::string& path, const Json& body);

 private:
  LiveRig();
  Result<Done> wait_status(const std::function<bool(const Json&)>& holds, const std::string& what,
                           std::chrono::seconds deadline);

  test::ScratchDir dir_;
  PacedMicrophone mic_;
  std::unique_ptr<test::Process> demo_;
  std::unique_ptr<test::Process> app_;
  std::map<std::string, std::string> app_env_;
  std::uint16_t port_ = 0;
  Json persona_id_;
};

// main() of a benchmark on the live rig: starts the rig, prints the rows that
// `measure` gives and writes them to "--out FILE"; a failure is reported
// under the benchmark's name.
int rig_main(const char* name, int argc, char** argv, const std::function<Result<std::vector<Row>>(LiveRig&)>& measure);

}  // namespace velmora::bench
