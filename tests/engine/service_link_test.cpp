// The reopening of a dropped stream, over in-memory streams and a reopening
// that the test answers: what the session says meanwhile, and when it gives up.

#include "engine/service_link.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/fake_media.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A reopening that waits for the test's word: each attempt takes the next
// outcome the test hands in.
class Reopenings {
 public:
  Result<std::shared_ptr<MediaStream>> next() {
    std::unique_lock g(m_);
    ++asked_;
    cv_.notify_all();
    cv_.wait(g, [&] { return !outcomes_.empty(); });
    auto o = outcomes_.front();
    outcomes_.pop_front();
    if (!o) return Result<std::shared_ptr<MediaStream>>::fail("serviço inacessível (Connection refused)");
    return Result<std::shared_ptr<MediaStream>>::ok(o);
  }
  // Hands in an outcome: a stream, or null for a failed attempt.
  void give(std::shared_ptr<MediaStream> s) {
    std::lock_guard g(m_);
    outcomes_.push_back(std::move(s));
    cv_.notify_all();
  }
  bool wait_asked(int n) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, test::kWaitLimit, [&] { return asked_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<MediaStream>> outcomes_;
  int asked_ = 0;
};

struct LinkRig {
  explicit LinkRig(ReconnectPolicy policy = {1ms, 60s, 3s}) {
    link = std::make_unique<ServiceLink>(
        first, [this] { return reopenings.next(); },
        ServiceLink::Options{"vídeo", "vídeo interrompido: ", LiveNotes::Place::video, policy, [this] { ++reopened; }},
        WorkerContext(
            stop,
            [this](const std::string& m) {
              std::lock_guard g(m_);
              failures.push_back(m);
            },
            notes));
  }
  ~LinkRig() {
    stop.set();
    reopenings.give(nullptr);  // frees an attempt still waiting
    link.reset();
  }
  std::string note() const {
    auto n = notes->render(now_s());
    return n ? n->second : "";
  }

  Event stop;
  std::shared_ptr<LiveNotes> notes = std::make_shared<LiveNotes>();
  std::shared_ptr<test::FakeStream> first = std::make_shared<test::FakeStream>();
  Reopenings reopenings;
  std::atomic<int> reopened{0};
  std::mutex m_;
  std::vector<std::string> failures;
  std::unique_ptr<ServiceLink> link;
};

TEST(ServiceLink, ABrokenStreamIsClosedReopenedAndTheNoteClears) {
  LinkRig rig;
  auto before = rig.link->current();
  ASSERT_EQ(before.stream, rig.first);
  rig.link->broken(before.generation, "conexão fechada pelo serviço");
  rig.link->broken(before.generation, "seen twice");  // the second worker to notice changes nothing
  EXPECT_FALSE(rig.first->receive()) << "the dead stream is closed, freeing a waiting receive";
  ASSERT_TRUE(rig.reopenings.wait_asked(1));
  EXPECT_EQ(rig.note(), "reconectando vídeo (tentativa 1)…");
  rig.reopenings.give(nullptr);
  ASSERT_TRUE(rig.reopenings.wait_asked(2));
  EXPECT_EQ(rig.note(), "reconectando vídeo (tentativa 2)…");
  auto again = std::make_shared<test::FakeStream>();
  rig.reopenings.give(again);
  EXPECT_EQ(rig.link->wait_newer(before.generation), ServiceLink::Wait::newer);
  auto now = rig.link->current();
  EXPECT_EQ(now.stream, again);
  EXPECT_EQ(rig.reopened, 1) << "what was in flight is forgotten";
  EXPECT_EQ(rig.note(), "") << "the note clears when the stream is back";
  EXPECT_TRUE(rig.failures.empty());
}

TEST(ServiceLink, AStallSaysSinceWhenWhileItReconnects) {
  LinkRig rig;
  rig.link->broken(0, "o serviço não responde", /*stalled=*/true);
  ASSERT_TRUE(rig.reopenings.wait_asked(1));
  auto note = rig.note();
  EXPECT_EQ(note.rfind("vídeo parado: o serviço não responde há ", 0), 0u) << note;
  EXPECT_NE(note.find(" s · reconectando (tentativa 1)…"), std::string::npos) << note;
}

TEST(ServiceLink, AServiceThatNeverComesBackIsGivenUpWithTheReason) {
  LinkRig rig({1ms, 0ms, 3s});  // gives up at the first failed attempt
  rig.link->broken(0, "conexão fechada pelo serviço");
  ASSERT_TRUE(rig.reopenings.wait_asked(1));
  rig.reopenings.give(nullptr);
  EXPECT_EQ(rig.link->wait_newer(0), ServiceLink::Wait::gave_up);
  EXPECT_TRUE(rig.link->current().given_up);
  std::lock_guard g(rig.m_);
  EXPECT_EQ(rig.failures, std::vector<std::string>{"vídeo interrompido: serviço inacessível (Connection refused)"});
  EXPECT_EQ(rig.note(), "");
}

TEST(ServiceLink, AStopEndsTheReopeningWithoutAFailure) {
  LinkRig rig({1h, 60s, 3s});  // the first pause outlasts the test
  rig.link->broken(0, "conexão fechada pelo serviço");
  rig.stop.set();
  EXPECT_EQ(rig.link->wait_newer(0), ServiceLink::Wait::stopped);
  rig.link.reset();  // joins the reopening, cut short by the stop
  EXPECT_TRUE(rig.failures.empty());
}

// The stop closes the stream that the link holds when it comes, which after
// a reopening is no longer the one the session opened: a receive waiting on
// it ends, and so does its worker.
TEST(ServiceLink, AStopClosesTheReopenedStreamWhicheverComesFirst) {
  for (bool up_before_the_stop : {true, false}) {
    SCOPED_TRACE(up_before_the_stop ? "reopened before the stop" : "reopened after the stop");
    LinkRig rig;
    rig.link->broken(0, "conexão fechada pelo serviço");
    ASSERT_TRUE(rig.reopenings.wait_asked(1));
    auto again = std::make_shared<test::FakeStream>();
    std::optional<std::vector<std::uint8_t>> got;
    std::jthread receiver;
    if (up_before_the_stop) {
      rig.reopenings.give(again);
      ASSERT_EQ(rig.link->wait_newer(0), ServiceLink::Wait::newer);
      receiver = std::jthread([&] {
        auto c = rig.link->current();
        got = rig.link->next_message(c);
      });
      ASSERT_TRUE(again->wait_receives(1));
      rig.stop.set();
    } else {
      rig.stop.set();
      rig.reopenings.give(again);
      EXPECT_EQ(rig.link->wait_newer(0), ServiceLink::Wait::stopped);
      rig.link.reset();  // joins the reopening, which has its outcome by now
    }
    EXPECT_TRUE(again->closed());
    if (receiver.joinable()) receiver.join();  // the receive ends with the stop, and no message
    EXPECT_FALSE(got);
    std::lock_guard g(rig.m_);
    EXPECT_TRUE(rig.failures.empty());
  }
}

TEST(ServiceLink, WithoutAReopeningABreakIsAFailureAtOnce) {
  Event stop;
  std::vector<std::string> failures;
  auto stream = std::make_shared<test::FakeStream>();
  ServiceLink link(stream, nullptr, {"voz", "voz interrompida: ", LiveNotes::Place::voz, {}, {}},
                   WorkerContext(stop, [&](const std::string& m) { failures.push_back(m); }));
  link.broken(0, "conexão fechada");
  EXPECT_EQ(failures, std::vector<std::string>{"voz interrompida: conexão fechada"});
  EXPECT_EQ(link.wait_newer(0), ServiceLink::Wait::gave_up);
}

TEST(LiveNotes, OneTextForEveryPlaceWithItsSeconds) {
  LiveNotes notes;
  EXPECT_FALSE(notes.render(0));
  notes.set(LiveNotes::Place::servidor, {MsgKind::sem_contato, "sem contato com o servidor há ", 100.0, ""});
  notes.set(LiveNotes::Place::video, {MsgKind::reconectando, "reconectando vídeo (tentativa 3)…", std::nullopt, ""});
  auto r = notes.render(140.7);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, MsgKind::reconectando);
  EXPECT_EQ(r->second, "reconectando vídeo (tentativa 3)… · sem contato com o servidor há 40 s");
  notes.clear(LiveNotes::Place::video);
  EXPECT_EQ(notes.render(140.7)->first, MsgKind::sem_contato);
}

}  // namespace
}  // namespace velmora
