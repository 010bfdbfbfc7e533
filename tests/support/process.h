#pragma once
// A child process for tests: started with its own environment, its stderr
// read line by line, and its end waited for with a deadline.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velmora::test {

// What a child is waited for by default: its start-up under the sanitizers,
// unoptimised, on a loaded 2-core machine has taken more than 10 s.
inline constexpr std::chrono::milliseconds kProcessWait = std::chrono::seconds(60);

class Process {
 public:
  // Starts `program` with `args`; `env` replaces the environment wholesale.
  Process(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next line the child writes to stderr, without its line end; nothing
  // at the deadline or when stderr closes.
  std::optional<std::string> stderr_line(std::chrono::milliseconds deadline = kProcessWait);
  // The exit status once the child ends; nothing when it still runs at the
  // deadline. A child killed by a signal gives 128 + the signal.
  std::optional<int> wait(std::chrono::milliseconds deadline = kProcessWait);
  void signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int err_fd_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

// The environment a test child starts from: PATH and nothing of the user's.
std::map<std::string, std::string> base_environment();

}  // namespace velmora::test
