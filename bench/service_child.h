#pragma once
// A test media service in a child process of the benchmark, so that its work
// (TLS, WebSocket, timers) is not counted as the client's: the benchmark runs
// itself again with "--serve DELAY_MS", and the child answers every message
// with the message itself after that delay, until it is told to stop.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/process.h"
#include "support/test_ca.h"
#include "support/test_media_service.h"

namespace velmora::bench {

// The child's side: serves until SIGTERM or SIGINT, then removes its
// authority's files. Its first line on stderr is "ready PORT CA_FILE".
inline int serve(int delay_ms) {
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGTERM);
  sigaddset(&ends, SIGINT);
  // Blocked before any thread starts, so that only the wait below takes them.
  pthread_sigmask(SIG_BLOCK, &ends, nullptr);
  // A benchmark that dies without stopping its service ends it all the same.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) return 0;
  // Named for this child alone: a client trusting the authorities of two
  // services at once finds each certificate's issuer by its name.
  test::TestCa ca("Velmora Bench CA " + std::to_string(::getpid()));
  test::TestMediaService::Options options;
  options.ca = &ca;
  test::TestMediaService service(options);
  service.answer_with([delay_ms](const test::Bytes&) {
    return test::StreamAnswer::echo(std::chrono::milliseconds(delay_ms));
  });
  std::fprintf(stderr, "ready %u %s\n", static_cast<unsigned>(service.port()), ca.ca_file().c_str());
  std::fflush(stderr);
  int sig = 0;
  sigwait(&ends, &sig);
  service.stop();
  return 0;
}

// "--serve DELAY_MS" as the first arguments: the delay to serve with.
inline std::optional<int> serve_flag(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--serve") return std::stoi(argv[2]);
  return std::nullopt;
}

// main() of a benchmark whose service runs as a child of its own: the
// child's part under "--serve DELAY_MS", otherwise `run`; a failure is
// reported under the benchmark's name.
inline int relay_main(const char* name, int argc, char** argv, int (*run)(int, char**)) {
  try {
    if (auto delay = serve_flag(argc, argv)) return serve(*delay);
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

class ServiceChild {
 public:
  explicit ServiceChild(int delay_ms)
      : process_(std::filesystem::read_symlink("/proc/self/exe").string(), {"--serve", std::to_string(delay_ms)},
                 test::base_environment()) {
    auto line = process_.stderr_line(std::chrono::seconds(30));
    std::istringstream words(line.value_or(""));
    std::string ready;
    unsigned port = 0;
    words >> ready >> port >> ca_file_;
    if (ready != "ready" || port == 0) throw std::runtime_error("the service did not start: " + line.value_or(""));
    base_url_ = "https://127.0.0.1:" + std::to_string(port);
    url_ = "wss://127.0.0.1:" + std::to_string(port) + "/stream";
  }
  ~ServiceChild() {
    process_.signal(SIGTERM);
    process_.wait(std::chrono::seconds(10));
  }
  ServiceChild(const ServiceChild&) = delete;
  ServiceChild& operator=(const ServiceChild&) = delete;

  const std::string& stream_url() const { return url_; }
  // Where the service is, as the backend's readiness record gives it.
  const std::string& base_url() const { return base_url_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  test::Process process_;
  std::string url_, base_url_;
  std::filesystem::path ca_file_;
};

}  // namespace velmora::bench
