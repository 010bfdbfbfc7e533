/*
 * Spawns the child with its stderr on a pipe and opens a pidfd for it, so that both its output and
 * its end can be polled with a deadline. stderr_line gathers what it reads in pending_ and hands
 * it out line by line. wait reaps the child and keeps the result in status_; signal and the
 * destructor check status_ first, because the system may give a reaped pid to another process.
 */
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::test {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  int fds[2];
  // Both ends close when a program is executed, so the child keeps only the copy made as
  // descriptor 2, which does not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Not the test's own output: what the child leaves running (a fake
  // browser) would hold it open, and ctest waits for its end.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A spawned child otherwise inherits the calling thread's signal mask, and a signal blocked
  // there would stay blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
  // Pointers are taken only once env_text is complete: growing the vector moves its strings, which
  // would leave earlier pointers dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  err_fd_ = fds[0];
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  // A pidfd becomes readable when the process ends, which gives wait() something to poll; waitpid
  // itself takes no time limit.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) throw std::runtime_error("pidfd_open failed");
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

std::optional<std::string> Process::stderr_line(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Lines already buffered are returned before the deadline is looked at. With "ab\ncd" pending,
    // this call gives "ab" and "cd" stays until its newline arrives.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{err_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is worked out afresh
    // from the fixed end point.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(err_fd_, buf, sizeof buf);
    // Zero means that every writer has closed the pipe. Text after the last newline stays in
    // pending_ and is not returned.
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds deadline) {
  if (status_) return status_;
  pollfd p{pidfd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
  int st = 0;
  if (::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
  // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

void Process::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::map<std::string, std::string> base_environment() {
  std::map<std::string, std::string> env;
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  // A sanitized build's children follow the run's sanitizer options.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return env;
}

}  // namespace velmora::test
