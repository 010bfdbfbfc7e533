#pragma once
// The stream to one media service during a session, reopened when it closes,
// fails or stalls: on the same URL, its reference uploaded again first, after
// growing pauses (0.5, 1, 2, 4 s ...) for up to a minute. The relay's workers
// wait for the new stream meanwhile; the other relay runs on untouched.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "engine/live_notes.h"
#include "engine/media_stream.h"
#include "engine/worker.h"

namespace velmora {

struct ReconnectPolicy {
  std::chrono::milliseconds first_pause{500};
  std::chrono::milliseconds give_up_after{60'000};
  // Messages in flight and no answer for this long: the stream counts as stalled.
  std::chrono::milliseconds stall_after{3'000};
};

class ServiceLink {
 public:
  // Uploads the reference again and opens a new stream on the same URL.
  using Reopen = std::function<Result<std::shared_ptr<MediaStream>>()>;
  struct Options {
    std::string what;      // "vídeo" or "voz", as the messages name the stream
    std::string stopped;   // the failure's prefix: "vídeo interrompido: "
    LiveNotes::Place place = LiveNotes::Place::video;
    ReconnectPolicy policy;
    // Called once a new stream is up, before any worker uses it: what was in
    // flight on the dead one is forgotten with its send times.
    std::function<void()> on_reopened;
  };

  // Without `reopen` a broken stream is a failure at once, as the worker reports it.
  ServiceLink(std::shared_ptr<MediaStream> first, Reopen reopen, Options options, WorkerContext ctx);
  ~ServiceLink();
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

  struct Current {
    std::shared_ptr<MediaStream> stream;  // null while it is being reopened, or for good once given up
    int generation = 0;
    bool given_up = false;
  };
  Current current() const;
  // The stream of `generation` broke because of `why` (the failure's own
  // text; "o serviço não responde" for a stall): it is closed and reopened.
  // A break seen once more, or during a stop, changes nothing.
  void broken(int generation, const std::string& why, bool stalled = false);

  // The stream the next message goes out on, once the stall check has
  // passed; nothing while the stream is being reopened (or a stall has just
  // begun its reopening): what would have gone out is dropped.
  std::optional<Current> ready_to_send(const SendTimes& pending);
  // Sends `message` on `c`, its send time and `captured_s` in `pending`; a
  // failed send takes them back and breaks the stream.
  void send(const Current& c, SendTimes& pending, std::span<const std::uint8_t> message,
            std::optional<double> captured_s = std::nullopt);
  // The service's next message, across reopenings; nothing once the link has
  // given up (it has said why) or the session stops. `c` follows the stream.
  std::optional<std::vector<std::uint8_t>> next_message(Current& c);

  enum class Wait { newer, gave_up, stopped };
  // Waits for a stream newer than `generation`.
  Wait wait_newer(int generation);

  const ReconnectPolicy& policy() const { return o_.policy; }

 private:
  void reopen_until_given_up(std::string why, bool stalled, double down_since_s);
  // The session's stop: the stream is closed, whichever it is by now, so
  // that no receive waits on it, and every wait ends.
  void on_stop();
  // The stream is not coming back: the user is told why, then the workers.
  void give_up(const std::string& why);

  const Reopen reopen_;
  const Options o_;
  const WorkerContext ctx_;
  mutable std::mutex m_;
  std::condition_variable changed_;
  std::shared_ptr<MediaStream> stream_;
  int generation_ = 0;
  bool gave_up_ = false;
  bool reopening_ = false;
  bool stopped_ = false;
  std::jthread reopener_;
  // Last: registered once the rest is built, and gone before the rest goes.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace velmora
