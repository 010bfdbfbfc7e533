#pragma once
// Named pipes behind ALSA file devices, standing in for a microphone and a
// loudspeaker. Unlike a plain file, a pipe paces the microphone: a read waits
// until the test has given the next block, so a recording holds exactly what
// the test gave. What a device plays is collected as it comes and can be
// waited for.
//
// Each pipe is held open here for reading and writing, so that ALSA's own
// opens never wait for the other end and a recording never sees the pipe end.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "support/fake_media.h"

namespace velmora::test {

// Room for many blocks, so that giving one is a single write that a reader
// sees whole.
inline constexpr int kPipeBytes = 1 << 20;

inline int open_pipe(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
    throw std::runtime_error("mkfifo " + path.string() + ": " + std::strerror(errno));
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
  if (::fcntl(fd, F_SETPIPE_SZ, kPipeBytes) < kPipeBytes)
    throw std::runtime_error("cannot make " + path.string() + " hold " + std::to_string(kPipeBytes) + " bytes");
  return fd;
}

// Reads whatever the pipe holds now, without waiting.
inline void read_available(int fd, std::vector<char>& into) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    into.insert(into.end(), buf, buf + n);
  }
}

class MicPipe {
 public:
  explicit MicPipe(const std::filesystem::path& path) : fd_(open_pipe(path)) {}
  ~MicPipe() { ::close(fd_); }
  MicPipe(const MicPipe&) = delete;
  MicPipe& operator=(const MicPipe&) = delete;

  // The microphone records `samples` next.
  void give(std::span<const float> samples) const {
    auto bytes = static_cast<ssize_t>(samples.size_bytes());
    if (bytes > kPipeBytes / 2) throw std::logic_error("give less at a time");
    if (::write(fd_, samples.data(), samples.size_bytes()) != bytes)
      throw std::runtime_error(std::string("microphone pipe: ") + std::strerror(errno));
  }
  // Forgets what an earlier test gave and nobody recorded.
  void drain() const {
    std::vector<char> ignored;
    read_available(fd_, ignored);
  }

 private:
  int fd_;
};

class SpeakerPipe {
 public:
  explicit SpeakerPipe(const std::filesystem::path& path)
      : fd_(open_pipe(path)), wake_(::eventfd(0, EFD_CLOEXEC)), reader_([this] { collect(); }) {}
  ~SpeakerPipe() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    reader_.join();
    ::close(wake_);
    ::close(fd_);
  }
  SpeakerPipe(const SpeakerPipe&) = delete;
  SpeakerPipe& operator=(const SpeakerPipe&) = delete;

  // Waits until `n` samples have been played, at most the wait limit.
  bool wait_samples(std::size_t n) {
    std::unique_lock g(m_);
    return wait_until(cv_, g, [&] { return bytes_.size() / sizeof(float) >= n; });
  }
  // Waits until what has been played satisfies `enough`, at most the wait
  // limit.
  bool wait_played(const std::function<bool(const std::vector<float>&)>& enough) {
    std::unique_lock g(m_);
    return wait_until(cv_, g, [&] { return enough(as_samples()); });
  }
  // Everything played so far, including what still sits in the pipe: once
  // the players' streams are closed, all they played.
  std::vector<float> samples() {
    std::lock_guard g(m_);
    read_available(fd_, bytes_);
    return as_samples();
  }
  // When the first sample came, on the engine's clock.
  std::optional<double> first_arrival_s() const {
    std::lock_guard g(m_);
    return first_arrival_s_;
  }
  void clear() {
    std::lock_guard g(m_);
    read_available(fd_, bytes_);
    bytes_.clear();
    first_arrival_s_.reset();
  }

 private:
  std::vector<float> as_samples() const {
    std::vector<float> out(bytes_.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes_.data(), out.size() * sizeof(float));
    return out;
  }
  void collect() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      std::lock_guard g(m_);
      read_available(fd_, bytes_);
      if (!bytes_.empty() && !first_arrival_s_) first_arrival_s_ = now_s();
      cv_.notify_all();
    }
  }

  int fd_;
  int wake_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<char> bytes_;
  std::optional<double> first_arrival_s_;
  std::jthread reader_;  // last: it starts once the rest is in place
};

}  // namespace velmora::test
