#pragma once
// What the demo backend is told on its command line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmora::demo {

double system_seconds();

struct Config {
  std::filesystem::path data_dir;   // the database and the certificate authority
  std::uint16_t port = 8771;        // 0: one the system picks
  double provisioning_s = 3;        // from a session's start until "pronto"
  double credits_per_s = 1;         // charged while a session is ready
  double heartbeat_timeout_s = 90;  // a session with no heartbeat for longer is ended
  double initial_credits = 300;     // given to each new account
  double pitch_semitones = 4;       // the voice service's shift
  // Wall-clock seconds behind provisioning, metering and the login limit;
  // tests give their own so that time passes when they say.
  std::function<double()> clock_s = system_seconds;
};

// Reads "--name value" pairs; the data folder is required.
Result<Config> parse_config(const std::vector<std::string>& args);
std::string usage();

}  // namespace velmora::demo
