/*
 * Keeps one media stream usable across breaks: a failed send, a failed receive or a stall ends in
 * broken(), which takes the stream out and starts one thread that retries until it publishes a
 * successor, gives up or is stopped. m_ guards the stream, its generation and the flags, and
 * changed_ wakes the workers waiting on them. Streams are closed and threads joined outside m_,
 * since both can block.
 */
#include "engine/service_link.h"

#include <algorithm>

namespace velmora {

ServiceLink::ServiceLink(std::shared_ptr<MediaStream> first, Reopen reopen, Options options, WorkerContext ctx)
    : reopen_(std::move(reopen)), o_(std::move(options)), ctx_(std::move(ctx)), stream_(std::move(first)) {
  // Runs on_stop() at once, inside this constructor, if the stop has already been requested.
  on_stop_.emplace(ctx_.stop().token(), [this] { on_stop(); });
}

ServiceLink::~ServiceLink() {
  // Waits for an on_stop() running on another thread, so it cannot touch members being destroyed.
  on_stop_.reset();
  std::jthread last;
  {
    std::lock_guard g(m_);
    last.swap(reopener_);
  }
  if (last.joinable()) last.join();
}

void ServiceLink::on_stop() {
  std::shared_ptr<MediaStream> open;
  {
    std::lock_guard g(m_);
    stopped_ = true;
    open = stream_;
  }
  changed_.notify_all();
  if (open) open->close();
}

ServiceLink::Current ServiceLink::current() const {
  std::lock_guard g(m_);
  return {stream_, generation_, gave_up_};
}

void ServiceLink::broken(int generation, const std::string& why, bool stalled) {
  std::shared_ptr<MediaStream> dead;
  std::jthread last;
  {
    std::lock_guard g(m_);
    // If two workers report generation 0, the second finds reopening_ set, or, once the new stream
    // is up, generation_ at 1; either way it returns.
    if (generation != generation_ || gave_up_ || reopening_) return;
    dead.swap(stream_);
    if (stopped_ || ctx_.stopping()) return;
    reopening_ = true;  // no other break starts anything meanwhile
    if (reopen_) {
      // The last reopening has set reopening_ false: it is at its end, and
      // is joined below, outside the lock.
      last.swap(reopener_);
      // The time is taken at the break, so the give-up period includes the first pause.
      reopener_ = std::jthread([this, why, stalled, t = now_s()] { reopen_until_given_up(why, stalled, t); });
    }
  }
  if (last.joinable()) last.join();
  changed_.notify_all();
  // Frees a receive still waiting on it.
  if (dead) dead->close();
  // give_up() locks m_ itself, so it is called with the lock released.
  if (!reopen_) give_up(why);
}

void ServiceLink::give_up(const std::string& why) {
  ctx_.clear_note(o_.place);
  // The message first: whoever sees the link given up finds it said.
  ctx_.failed(o_.stopped + why);
  {
    std::lock_guard g(m_);
    gave_up_ = true;
    reopening_ = false;
  }
  changed_.notify_all();
}

std::optional<ServiceLink::Current> ServiceLink::ready_to_send(const SendTimes& pending) {
  auto c = current();
  if (!c.stream) return std::nullopt;
  const double stall_s = std::chrono::duration<double>(o_.policy.stall_after).count();
  // With the default 3 s, a message sent at 10.0 and unanswered at 13.1 is a stall; with nothing
  // pending there is none.
  if (auto oldest = pending.oldest(); oldest && now_s() - *oldest > stall_s) {
    broken(c.generation, "o serviço não responde", /*stalled=*/true);
    return std::nullopt;
  }
  return c;
}

void ServiceLink::send(const Current& c, SendTimes& pending, std::span<const std::uint8_t> message,
                       std::optional<double> captured_s) {
  // Recorded before sending, so that a quick answer finds its send time.
  pending.push(now_s(), captured_s);
  if (auto sent = c.stream->send(message); !sent) {
    pending.drop_newest();
    broken(c.generation, sent.error());
  }
}

std::optional<std::vector<std::uint8_t>> ServiceLink::next_message(Current& c) {
  while (!ctx_.stopping()) {
    if (!c.stream) {
      if (wait_newer(c.generation) != Wait::newer) return std::nullopt;
      c = current();
      continue;
    }
    auto message = c.stream->receive();
    if (message) return std::move(*message);
    broken(c.generation, message.error());
    // c keeps its old generation, which wait_newer() needs to recognise the successor.
    c.stream = nullptr;
  }
  return std::nullopt;
}

ServiceLink::Wait ServiceLink::wait_newer(int generation) {
  std::unique_lock g(m_);
  // The generation alone is not enough: a newer stream may itself have broken already, leaving
  // stream_ null.
  changed_.wait(g, [&] { return stopped_ || gave_up_ || (generation_ != generation && stream_); });
  if (stopped_) return Wait::stopped;
  if (gave_up_) return Wait::gave_up;
  return Wait::newer;
}

void ServiceLink::reopen_until_given_up(std::string why, bool stalled, double down_since_s) {
  auto pause = o_.policy.first_pause;
  const double give_up_s = std::chrono::duration<double>(o_.policy.give_up_after).count();
  for (int attempt = 1;; ++attempt) {
    LiveNotes::Note note{MsgKind::reconectando, "reconectando " + o_.what + " (tentativa " + std::to_string(attempt) + ")…",
                         std::nullopt, ""};
    if (stalled) note = {MsgKind::parado, o_.what + " parado: o serviço não responde há ", down_since_s,
                         " · reconectando (tentativa " + std::to_string(attempt) + ")…"};
    ctx_.note(o_.place, note);
    if (ctx_.stop().wait_for(pause)) break;
    pause = std::min(pause * 2, std::chrono::milliseconds(8'000));
    auto opened = reopen_();
    if (opened) {
      // Called before publishing, or a send time of the new stream could be forgotten with the old
      // ones.
      if (o_.on_reopened) o_.on_reopened();
      bool too_late = false;
      {
        // Against the stop, which closes the stream it finds here: either
        // it finds this one, or this sees the stop.
        std::lock_guard g(m_);
        too_late = stopped_;
        if (!too_late) {
          stream_ = *opened;
          ++generation_;
          reopening_ = false;
        }
      }
      if (too_late) {
        (*opened)->close();
        break;
      }
      ctx_.clear_note(o_.place);
      changed_.notify_all();
      return;
    }
    why = opened.error();
    // Checked only after a failed attempt: with the defaults and instant failures, the pauses add
    // up to 55.5 s at attempt 10 and 63.5 s at attempt 11, which gives up.
    if (now_s() - down_since_s >= give_up_s) return give_up(why);
  }
  ctx_.clear_note(o_.place);
  std::lock_guard g(m_);
  reopening_ = false;
  changed_.notify_all();
}

}  // namespace velmora
