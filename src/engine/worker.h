#pragma once
// What a media worker of a session is given to run by: the stop of its own
// session, and where a failure goes when the worker ends on one. Also the
// send times that pair a stream's answers with the messages they answer.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/event.h"
#include "common/result.h"
#include "engine/live_notes.h"

namespace velmora {

class WorkerContext {
 public:
  // `failed` gets the whole message the user reads ("vídeo interrompido: …").
  WorkerContext(const Event& stop, std::function<void(const std::string&)> failed,
                std::shared_ptr<LiveNotes> notes = nullptr)
      : stop_(stop), failed_(std::move(failed)), notes_(std::move(notes)) {}

  bool stopping() const { return stop_.is_set(); }
  const Event& stop() const { return stop_; }
  // A failure while the session is being stopped is no failure: the stop
  // closed what the worker was using.
  void failed(const std::string& message) const {
    if (!stopping() && failed_) failed_(message);
  }
  // What the session says about itself while it runs (a stall, a reconnection).
  void note(LiveNotes::Place p, LiveNotes::Note n) const {
    if (notes_ && !stopping()) notes_->set(p, std::move(n));
  }
  void clear_note(LiveNotes::Place p) const {
    if (notes_) notes_->clear(p);
  }

 private:
  const Event& stop_;
  const std::function<void(const std::string&)> failed_;
  const std::shared_ptr<LiveNotes> notes_;
};

// Runs one worker's body, the one place where a worker's failure, returned or
// thrown, becomes the message `prefix` + why: no exception leaves a worker.
void run_worker(const WorkerContext& ctx, std::string_view prefix, const std::function<Result<Done>()>& body);

// Send times of messages awaiting their answer, oldest first, each with the
// time its picture or block was captured; one worker appends while another
// takes.
class SendTimes {
 public:
  struct Sent {
    double sent_s;
    double captured_s;
  };
  // `captured_s` when unknown: the message was made as it went out.
  void push(double sent_s, std::optional<double> captured_s = std::nullopt) {
    std::lock_guard g(m_);
    q_.push_back({sent_s, captured_s.value_or(sent_s)});
  }
  std::optional<Sent> take_oldest() {
    std::lock_guard g(m_);
    if (q_.empty()) return std::nullopt;
    Sent t = q_.front();
    q_.pop_front();
    return t;
  }
  // When the oldest went out.
  std::optional<double> oldest() const {
    std::lock_guard g(m_);
    if (q_.empty()) return std::nullopt;
    return q_.front().sent_s;
  }
  // Takes back the time just pushed, for a message that never went out.
  void drop_newest() {
    std::lock_guard g(m_);
    if (!q_.empty()) q_.pop_back();
  }
  std::size_t size() const {
    std::lock_guard g(m_);
    return q_.size();
  }
  void clear() {
    std::lock_guard g(m_);
    q_.clear();
  }

 private:
  mutable std::mutex m_;
  std::deque<Sent> q_;
};

// Pairs an answer with the oldest message in flight: `times` (a frame's or a
// block's, its answered_s set) gets when that message was captured and sent,
// and its round trip comes back; none when nothing was in flight.
template <class Times>
std::optional<double> pair_with_oldest(SendTimes& pending, Times& times) {
  auto sent = pending.take_oldest();
  if (!sent) return std::nullopt;
  times.sent_s = sent->sent_s;
  times.captured_s = sent->captured_s;
  return times.answered_s - sent->sent_s;
}

}  // namespace velmora
