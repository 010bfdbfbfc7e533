// The TLS server's own promises that the scripted test servers and the demo
// lean on, over real HTTPS and WSS with the run's authority: a release meets
// a delayed reply however the two cross, a stream goes on reading while its
// answers wait, and a stop ends the connections that are open.

#include "serving/tls_server.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "backend/https_exchange.h"
#include "common/event.h"
#include "engine/ws_stream.h"
#include "support/test_ca.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using serving::StreamAnswer;

// Bounds on waits for what the server does at once; reaching one is the failure.
constexpr auto kAnswerWait = 20s;
constexpr double kAnswerWaitS = 20;
// Longer than any test: only a release or a stop ends it.
constexpr auto kForever = std::chrono::hours(1);

std::unique_ptr<serving::TlsServer> serve(serving::Handlers handlers, serving::TlsServer::Options options = {}) {
  auto server = serving::TlsServer::start(test::TestCa::shared().issue({"127.0.0.1"}), std::move(handlers), options);
  if (!server) throw std::runtime_error(server.error());
  return std::move(*server);
}

std::string origin(const serving::TlsServer& server) { return "127.0.0.1:" + std::to_string(server.port()); }

Result<backend::Answer> get(const serving::TlsServer& server, const std::string& path) {
  backend::Transport t;
  t.ca_file = test::TestCa::shared().ca_file();
  return backend::send({"GET", "https://" + origin(server) + path, {}, {}, kAnswerWaitS, {}, {}}, t);
}

Result<std::shared_ptr<MediaStream>> open(const serving::TlsServer& server) {
  StreamOptions o;
  o.ca_file = test::TestCa::shared().ca_file();
  return open_stream("wss://" + origin(server) + "/stream", o);
}

// A stream handler that says what each message gets, and lets the test see
// which messages it was given.
class Scripted final : public serving::StreamHandler {
 public:
  explicit Scripted(std::function<StreamAnswer(const serving::Bytes&)> rule) : rule_(std::move(rule)) {}
  StreamAnswer answer(const serving::Bytes& message) override { return rule_(message); }

 private:
  std::function<StreamAnswer(const serving::Bytes&)> rule_;
};

serving::Handlers streams_of(std::function<StreamAnswer(const serving::Bytes&)> rule) {
  return {nullptr, [rule](const serving::HttpRequest&) { return std::make_unique<Scripted>(rule); }};
}

// The release may come before the request is listed as waiting (while its
// handler still runs) or after: either way the request is answered.
TEST(TlsServer, AReleaseAnswersADelayedReplyWhicheverWayTheyCross) {
  Event handled;
  std::unique_ptr<serving::TlsServer> server;
  server = serve({[&](const serving::HttpRequest& req) {
                    if (req.path == "/inside") server->release_delayed();  // before the server lists it
                    handled.set();
                    return serving::HttpReply::text("held", 200, "text/plain").after(kForever);
                  },
                  nullptr});
  for (const char* path : {"/inside", "/outside", "/outside", "/outside"}) {
    handled.clear();
    auto answer = std::async(std::launch::async, [&] { return get(*server, path); });
    ASSERT_TRUE(handled.wait_for(kAnswerWait)) << path;
    server->release_delayed();
    auto got = answer.get();
    ASSERT_TRUE(got) << path << ": " << got.error();
    EXPECT_EQ(got->body, "held") << path;
  }
}

TEST(TlsServer, AStreamReadsOnWhileAnAnswerWaitsOutItsDelay) {
  Event second;
  serving::TlsServer::Options options;
  options.answers_pending_max = 2;
  auto server = serve(streams_of([&](const serving::Bytes& m) {
                        if (m.at(0) == 1) return StreamAnswer::echo(kForever);
                        second.set();
                        return StreamAnswer::with({9});
                      }),
                      options);
  auto stream = open(*server);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->send(std::vector<std::uint8_t>{1}));
  ASSERT_TRUE((*stream)->send(std::vector<std::uint8_t>{2}));
  EXPECT_TRUE(second.wait_for(kAnswerWait)) << "the second message waited for the first one's answer";
  auto got = (*stream)->receive();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::vector<std::uint8_t>{9}) << "the answer due first goes first";
}

TEST(TlsServer, AStopEndsTheOpenStreamsAndTheWaitingRequests) {
  Event streamed, asked;
  auto server = serve({[&](const serving::HttpRequest&) {
                         asked.set();
                         return serving::HttpReply::json(Json::object()).after(kForever);
                       },
                       [&](const serving::HttpRequest&) {
                         return std::make_unique<Scripted>([&](const serving::Bytes&) {
                           streamed.set();
                           return StreamAnswer::silence();
                         });
                       }});
  auto stream = open(*server);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->send(std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(streamed.wait_for(kAnswerWait));
  std::shared_ptr<MediaStream> s = *stream;
  auto received = std::async(std::launch::async, [s] { return s->receive(); });
  auto held = std::async(std::launch::async, [&] { return get(*server, "/held"); });
  ASSERT_TRUE(asked.wait_for(kAnswerWait));

  server->stop();
  bool ended = received.wait_for(kAnswerWait) == std::future_status::ready;
  if (!ended) s->close();  // frees the receive, so that the test ends
  EXPECT_TRUE(ended) << "the stream stayed open after the stop";
  EXPECT_FALSE(received.get());
  auto answer = held.get();
  ASSERT_FALSE(answer) << "a request waiting out its delay was answered " << answer->status;
  EXPECT_EQ(answer.error().find("timed out"), std::string::npos) << "its connection stayed open: " << answer.error();
}

}  // namespace
}  // namespace velmora
