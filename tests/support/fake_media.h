#pragma once
// In-memory stand-ins for the session's stream, webcam and virtual camera.
// Each counts the calls it has entered, so a test can wait until a worker has
// finished with one item and come back for the next, instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "engine/media_stream.h"
#include "platform/virtual_camera.h"
#include "platform/webcam.h"

namespace velmora::test {

inline constexpr auto kWaitLimit = std::chrono::seconds(10);

// Waits on `cv` for `ready`, at most kWaitLimit; false when it never came.
template <class Pred>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& g, Pred ready) {
  return cv.wait_for(g, kWaitLimit, ready);
}

class FakeStream : public MediaStream {
 public:
  Result<Done> send(std::span<const std::uint8_t> message) override {
    std::lock_guard g(m_);
    if (closed_ || fail_sends_) return Result<Done>::fail("envio falhou");
    sent_.emplace_back(message.begin(), message.end());
    cv_.notify_all();
    return Result<Done>::ok({});
  }
  Result<std::vector<std::uint8_t>> receive() override {
    std::unique_lock g(m_);
    ++receives_;
    cv_.notify_all();
    cv_.wait(g, [&] { return closed_ || !inbox_.empty(); });
    if (inbox_.empty()) return Result<std::vector<std::uint8_t>>::fail("conexão fechada");
    auto message = std::move(inbox_.front());
    inbox_.pop_front();
    return Result<std::vector<std::uint8_t>>::ok(std::move(message));
  }
  void close() override {
    std::lock_guard g(m_);
    closed_ = true;
    cv_.notify_all();
  }

  // The service answers with `message`.
  void answer(std::vector<std::uint8_t> message) {
    std::lock_guard g(m_);
    inbox_.push_back(std::move(message));
    cv_.notify_all();
  }
  void fail_sends() {
    std::lock_guard g(m_);
    fail_sends_ = true;
  }
  bool closed() const {
    std::lock_guard g(m_);
    return closed_;
  }
  // Waits until the receiver has come back for message number n (from 1):
  // every earlier message has been dealt with.
  bool wait_receives(int n) {
    std::unique_lock g(m_);
    return wait_until(cv_, g, [&] { return receives_ >= n; });
  }
  bool wait_sent(std::size_t n) {
    std::unique_lock g(m_);
    return wait_until(cv_, g, [&] { return sent_.size() >= n; });
  }
  std::vector<std::vector<std::uint8_t>> sent() const {
    std::lock_guard g(m_);
    return sent_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> inbox_;
  std::vector<std::vector<std::uint8_t>> sent_;
  int receives_ = 0;
  bool closed_ = false;
  bool fail_sends_ = false;
};

class FakeWebcam : public platform::Webcam {
 public:
  // A read gives the next frame handed in (an empty one is no frame yet) and
  // waits when there is none; once released or vanished, reads are gone.
  platform::WebcamRead read(cv::Mat& frame) override {
    std::unique_lock g(m_);
    ++reads_;
    cv_.notify_all();
    cv_.wait(g, [&] { return released_ || !gone_.empty() || !frames_.empty(); });
    if (!gone_.empty()) return platform::WebcamRead::gone(gone_);
    if (frames_.empty()) return platform::WebcamRead::released();
    frame = frames_.front();
    frames_.pop_front();
    return frame.empty() ? platform::WebcamRead::none_yet() : platform::WebcamRead::frame();
  }
  void release() override {
    std::lock_guard g(m_);
    released_ = true;
    cv_.notify_all();
  }
  // The camera goes away: reads are gone, saying `why`.
  void vanish(std::string why) {
    std::lock_guard g(m_);
    gone_ = std::move(why);
    cv_.notify_all();
  }
  void give(cv::Mat frame) {
    std::lock_guard g(m_);
    frames_.push_back(std::move(frame));
    cv_.notify_all();
  }
  // Waits until the sender has come back for read number n (from 1).
  bool wait_reads(int n) {
    std::unique_lock g(m_);
    return wait_until(cv_, g, [&] { return reads_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<cv::Mat> frames_;
  int reads_ = 0;
  bool released_ = false;
  std::string gone_;
};

class FakeVirtualCamera : public platform::VirtualCamera {
 public:
  bool send(const cv::Mat& bgr) override {
    std::lock_guard g(m_);
    if (refuse_) return false;
    frames_.push_back(bgr.clone());
    cv_.notify_all();
    return true;
  }
  void close() override {}
  void refuse() {
    std::lock_guard g(m_);
    refuse_ = true;
  }
  bool wait_frames(std::size_t n) {
    std::unique_lock g(m_);
    return wait_until(cv_, g, [&] { return frames_.size() >= n; });
  }
  std::vector<cv::Mat> frames() const {
    std::lock_guard g(m_);
    return frames_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<cv::Mat> frames_;
  bool refuse_ = false;
};

}  // namespace velmora::test
