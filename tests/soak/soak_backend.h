/*
 * Answers the engine's login, persona, start, poll, heartbeat and stop requests, with failures
 * that can be switched on while sessions run. A start hands out an id and enters it in the ledger;
 * later requests carry that id in their path, and session() looks it up before choosing an answer.
 * The fault switches are read as a request is handled, so a change also reaches sessions already
 * under way. The test thread reads the ledger through the accessors while the server's thread
 * writes it, so both sides take the same mutex.
 */
#pragma once
// The backend of the soak: the test backend with a ledger of the sessions it
// started and ended, readiness after a few polls, and heartbeat and stop
// answers that the soak turns bad at random.

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "support/test_backend.h"

namespace velmora::test {

// `count` stays last in these enums: the soak draws a fault as a random number modulo it. It has
// no name below, so it must not be passed to name_of().
enum class HeartbeatFault { none, error_500, not_json, slow, slow_then_500, dropped, past_timeout, count };
enum class StopFault { none, dropped, error_500, slow, count };
enum class StartFault { none, no_credits, failed_poll, count };

inline const char* name_of(HeartbeatFault f) {
  // Indexed by the enumerator's value, so the order must match the enum: slow_then_500 is 4 and
  // gives "heartbeat slow then 500". The soak also searches these texts for "ok" to tell a return
  // to health from a fault.
  const char* names[] = {"heartbeat ok", "heartbeat 500", "heartbeat not JSON", "heartbeat slow",
                         "heartbeat slow then 500", "heartbeat dropped", "heartbeat past the time-out"};
  return names[static_cast<int>(f)];
}
inline const char* name_of(StopFault f) {
  const char* names[] = {"stop ok", "stop unreachable", "stop 500", "stop slow"};
  return names[static_cast<int>(f)];
}
inline const char* name_of(StartFault f) {
  const char* names[] = {"start ok", "start without credits", "readiness poll 500"};
  return names[static_cast<int>(f)];
}

class SoakBackend {
 public:
  SoakBackend(std::string face_url, std::string voice_url, Json persona_with_voice, Json persona_without_voice)
      : face_url_(std::move(face_url)), voice_url_(std::move(voice_url)) {
    tb_.on("POST", "/auth/login", [this](const ArrivedRequest&) {
      return Reply::json({{"api_key", "chave-" + std::to_string(++logins_)}, {"email", "soak@example.com"}, {"creditos", 500}});
    });
    tb_.on("GET", "/personas/p1", Reply::json(persona_with_voice));
    tb_.on("GET", "/personas/p2", Reply::json(persona_without_voice));
    tb_.on("POST", "/session/start", [this](const ArrivedRequest&) { return start(); });
    // Session paths contain an id, so they have no fixed route and are taken apart in session().
    tb_.otherwise([this](const ArrivedRequest& r) { return session(r); });
  }

  // The server's thread uses the ledger: it ends first.
  ~SoakBackend() { tb_.stop(); }
  // The handlers hold `this`, so a copy's server would still write to the first object's ledger.
  SoakBackend(const SoakBackend&) = delete;
  SoakBackend& operator=(const SoakBackend&) = delete;

  std::string base_url() const { return tb_.base_url(); }
  TestBackend& server() { return tb_; }

  std::atomic<HeartbeatFault> heartbeat{HeartbeatFault::none};
  std::atomic<StopFault> stop{StopFault::none};
  std::atomic<StartFault> start_fault{StartFault::none};

  // Sessions started and never told to stop.
  std::set<long> open_sessions() const {
    std::lock_guard g(m_);
    std::set<long> open;
    // A session the backend ended through a heartbeat error still counts as open until its stop
    // arrives.
    for (long id : started_)
      if (!ended_.count(id)) open.insert(id);
    return open;
  }
  std::size_t sessions_started() const {
    std::lock_guard g(m_);
    return started_.size();
  }
  long heartbeats() const { return heartbeats_.load(); }
  // The session started last, and whether the backend ended it itself by
  // answering one of its heartbeats with an error.
  long last_session() const {
    std::lock_guard g(m_);
    // Gives 0 before the first start; after three starts next_id_ is 4 and this gives 3.
    return next_id_ - 1;
  }
  bool ended_by_backend(long id) const {
    std::lock_guard g(m_);
    return ended_by_backend_.count(id) > 0;
  }
  // Heartbeats for a session that had been told to stop before.
  long heartbeats_after_stop() const { return heartbeats_after_stop_.load(); }

 private:
  Reply start() {
    // Refused before an id is taken, so no stop is owed and last_session() still names the earlier
    // session.
    if (start_fault.load() == StartFault::no_credits) return Reply::json({{"detail", "sem saldo"}}, 402);
    std::lock_guard g(m_);
    long id = next_id_++;
    started_.insert(id);
    // Between 0 and 3 polls answer "provisionando"; with 2, the third poll is the first to say
    // "pronto".
    polls_left_[id] = static_cast<int>(rng_() % 4);
    return Reply::json({{"session_id", id}});
  }

  Reply session(const ArrivedRequest& r) {
    // "/session/<id>" and "/session/<id>/<what>"
    const std::string prefix = "/session/";
    if (r.path.rfind(prefix, 0) != 0) return Reply::json({{"detail", "sem roteiro"}}, 404);
    std::string rest = r.path.substr(prefix.size());
    auto slash = rest.find('/');
    // For "12/heartbeat" the slash is at 2, giving id 12 and what "heartbeat". Without a slash,
    // npos makes substr take the whole rest.
    long id = std::stol(rest.substr(0, slash));
    std::string what = slash == std::string::npos ? "" : rest.substr(slash + 1);
    std::lock_guard g(m_);
    if (!started_.count(id)) return Reply::json({{"detail", "sessão desconhecida"}}, 404);
    if (what.empty() && r.method == "GET") {
      // A failed poll leaves the countdown untouched, and the session still awaits its stop.
      if (start_fault.load() == StartFault::failed_poll) return Reply::json({{"detail", "falha"}}, 500);
      // The count goes on below zero, so a session once ready stays ready.
      if (polls_left_[id]-- > 0) return Reply::json({{"status", "provisionando"}});
      return Reply::json({{"status", "pronto"}, {"rosto_url", face_url_}, {"voz_url", voice_url_}, {"creditos", 400}});
    }
    if (what == "heartbeat" && r.method == "POST") {
      ++heartbeats_;
      // Looks only at stops received: heartbeats following a 500 are not counted here.
      if (ended_.count(id)) ++heartbeats_after_stop_;
      switch (heartbeat.load()) {
        case HeartbeatFault::error_500:
          ended_by_backend_.insert(id);
          return Reply::json({{"detail", "erro"}}, 500);
        case HeartbeatFault::not_json: return Reply::text("<html>oops</html>");
        case HeartbeatFault::slow: return Reply::json({{"creditos", 300}}).after(std::chrono::milliseconds(1500));
        case HeartbeatFault::slow_then_500:
          // Entered before the delayed answer goes out, so the ledger may know of the end before
          // the client does.
          ended_by_backend_.insert(id);
          return Reply::json({{"detail", "erro"}}, 500).after(std::chrono::milliseconds(1200));
        case HeartbeatFault::dropped: return Reply::dropped();
        case HeartbeatFault::past_timeout: return Reply::json({{"creditos", 300}}).after(std::chrono::seconds(11));
        default: return Reply::json({{"creditos", 300}});
      }
    }
    if (what == "stop" && r.method == "POST") {
      // The request has reached the backend: the session ends whatever
      // becomes of the answer.
      ended_.insert(id);
      switch (stop.load()) {
        case StopFault::dropped: return Reply::dropped();
        case StopFault::error_500: return Reply::json({{"detail", "erro"}}, 500);
        case StopFault::slow: return Reply::json({{"creditos_restantes", 250}}).after(std::chrono::milliseconds(1500));
        default: return Reply::json({{"creditos_restantes", 250}});
      }
    }
    return Reply::json({{"detail", "sem roteiro"}}, 404);
  }

  // Declared first, so destroyed last, after the ledger its handlers use; hence the explicit stop
  // in the destructor.
  TestBackend tb_;
  const std::string face_url_, voice_url_;
  std::atomic<long> logins_{0};
  std::atomic<long> heartbeats_{0}, heartbeats_after_stop_{0};
  // Guards the generator, the next id, the sets and the poll counts; the counters above are atomic
  // and read without it.
  mutable std::mutex m_;
  std::minstd_rand rng_{7};
  long next_id_ = 1;
  std::set<long> started_, ended_, ended_by_backend_;
  std::map<long, int> polls_left_;
};

}  // namespace velmora::test
