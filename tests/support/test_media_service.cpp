/*
 * Runs a TLS server whose handlers record what clients send and answer it by a rule the test can
 * swap at run time. Server callbacks and test calls meet in one Impl: uploads and stream messages
 * go into its arrival lists, while its mutex guards the rule and the stream counts. A stream
 * message goes through ScriptedStream, which asks the current rule for the answer and then records
 * the message. The handlers hold plain references to Impl, so the server must stop before Impl is
 * destroyed.
 */
#include "support/test_media_service.h"

#include <condition_variable>
#include <mutex>

namespace velmora::test {

namespace {

// More than a client keeps in flight: a stream's messages are read while
// their answers wait out their delay.
constexpr std::size_t kAnswersPendingMax = 256;
constexpr std::size_t kBodyLimitBytes = 64u << 20;

}  // namespace

struct TestMediaService::Impl {
  explicit Impl(bool keep) : received(keep), uploads(keep) {}

  Arrivals<Bytes> received;
  Arrivals<Upload> uploads;

  mutable std::mutex m;  // guards the rule and the stream counts
  mutable std::condition_variable streams_changed;
  std::function<StreamAnswer(const Bytes&)> rule = [](const Bytes&) { return StreamAnswer::echo(); };
  std::size_t opened = 0, open = 0;

  // Returns a copy so that the rule runs without the lock held; a rule may then call answer_with
  // or read the stream counts without deadlock.
  std::function<StreamAnswer(const Bytes&)> current_rule() const {
    std::lock_guard g(m);
    return rule;
  }
  void count_stream(bool opening) {
    {
      std::lock_guard g(m);
      if (opening) {
        ++opened;
        ++open;
      } else {
        --open;
      }
    }
    streams_changed.notify_all();
  }
  serving::HttpReply answer(const serving::HttpRequest& req) {
    serving::HttpReply reply = serving::HttpReply::json(Json{{"detail", "not found"}}, 404);
    if (req.method == "POST" && req.target == "/reference") {
      // Recorded before the reply is returned; a missing header is stored as an empty string.
      uploads.add(Upload{req.target, req.header("user-agent").value_or(""), req.header("content-type").value_or(""),
                         req.body});
      reply = serving::HttpReply::json(Json{{"ok", true}});
    }
    reply.close = true;  // one request a connection, as the real services
    return reply;
  }
};

namespace {

class ScriptedStream final : public serving::StreamHandler {
 public:
  explicit ScriptedStream(TestMediaService::Impl& service) : service_(service) {}

  StreamAnswer answer(const Bytes& message) override {
    StreamAnswer answer = service_.current_rule()(message);
    // Added after the rule has run, so once a test sees the message counted, its rule call is
    // over.
    service_.received.add(message);
    return answer;
  }
  void on_open() override { service_.count_stream(true); }
  void on_end() override { service_.count_stream(false); }

 private:
  TestMediaService::Impl& service_;
};

}  // namespace

TestMediaService::TestMediaService() : TestMediaService(Options{}) {}

TestMediaService::TestMediaService(Options options) : impl_(std::make_unique<Impl>(options.keep_messages)) {
  serving::TlsServer::Options server;
  server.threads = 1;
  server.body_limit_bytes = kBodyLimitBytes;
  server.answers_pending_max = kAnswersPendingMax;
  server.stall_handshake = options.stall_handshake;
  Impl* impl = impl_.get();
  serve(options,
        {[impl](const serving::HttpRequest& r) { return impl->answer(r); },
         [impl](const serving::HttpRequest& r) -> std::unique_ptr<serving::StreamHandler> {
           if (r.target != "/stream") return nullptr;
           return std::make_unique<ScriptedStream>(*impl);
         }},
        server);
}

// Stops here rather than in the base destructor, which runs only after impl_ is gone.
TestMediaService::~TestMediaService() { stop(); }

// A message whose rule was already copied still gets the old answer. The rule must not be empty,
// since calling an empty std::function throws.
void TestMediaService::answer_with(std::function<StreamAnswer(const Bytes&)> rule) {
  std::lock_guard g(impl_->m);
  impl_->rule = std::move(rule);
}

std::vector<Bytes> TestMediaService::received() const { return impl_->received.all(); }

bool TestMediaService::wait_received(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->received.wait_for(n, timeout);
}

std::size_t TestMediaService::received_count() const { return impl_->received.count(); }

std::vector<Upload> TestMediaService::uploads() const { return impl_->uploads.all(); }

bool TestMediaService::wait_uploads(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->uploads.wait_for(n, timeout);
}

std::size_t TestMediaService::streams_opened() const {
  std::lock_guard g(impl_->m);
  return impl_->opened;
}

std::size_t TestMediaService::streams_open() const {
  std::lock_guard g(impl_->m);
  return impl_->open;
}

bool TestMediaService::wait_streams_open(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock g(impl_->m);
  // Waits for exactly n, so 0 waits until all streams have ended. A brief count can be missed: if
  // it goes 1, 2, 1 before this thread wakes, a wait for 2 goes on.
  return impl_->streams_changed.wait_for(g, timeout, [&] { return impl_->open == n; });
}

}  // namespace velmora::test
