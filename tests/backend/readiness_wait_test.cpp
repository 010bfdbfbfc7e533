// The readiness wait, polled over real TLS on a clock that the test moves:
// each poll "takes" 1.4 s and each pause the seconds it asked for.

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/client_api.h"
#include "support/test_backend.h"

namespace velmora {
namespace {

using test::Reply;
using test::TestBackend;

constexpr double kPollTakes_s = 1.4;

class ReadinessWait : public ::testing::Test {
 protected:
  // The clock is read on the waiting thread and moved by the server's.
  std::atomic<double> clock_s{100.0};
  std::mutex m;
  std::vector<double> pauses_s;
  std::vector<std::int64_t> reports;
  TestBackend tb;

  SaaSClient client() {
    auto options = test::trusting();
    options.pacing.clock_s = [this] { return clock_s.load(); };
    options.pacing.pause_s = [this](double s, std::stop_token) {
      std::lock_guard g(m);
      pauses_s.push_back(s);
      clock_s = clock_s + s;
      return true;
    };
    return SaaSClient(tb.base_url(), "k", options);
  }

  // Every poll of session s1 is answered by `replies` in turn, and moves the clock.
  void polls_answer(std::vector<Reply> replies) {
    auto next = std::make_shared<std::size_t>(0);
    tb.on("GET", "/session/s1", [this, replies, next](const test::ArrivedRequest&) {
      clock_s = clock_s + kPollTakes_s;
      return replies[std::min((*next)++, replies.size() - 1)];
    });
  }

  Result<Json> wait(double timeout_s) {
    return client().esperar_pronta("s1", timeout_s, [this](std::int64_t s) { reports.push_back(s); });
  }
};

const Json kReady{{"status", "pronto"}, {"rosto_url", "https://f"}, {"voz_url", "https://v"}, {"creditos", 3}};
Reply waiting(Json status) { return Reply::json(Json{{"status", std::move(status)}}); }

TEST_F(ReadinessWait, ReadyAtOnceReturnsTheRecordWithoutAReport) {
  polls_answer({Reply::json(kReady)});
  auto r = wait(900);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kReady);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(pauses_s.empty());
  EXPECT_EQ(tb.requests().size(), 1u);
}

TEST_F(ReadinessWait, NotReadyUntilTheLimitReportsAfterEveryPollThenTimesOut) {
  // Anything but the exact text "pronto" means not ready yet.
  polls_answer({waiting("aguardando"), waiting("PRONTO"), Reply::json(Json{{"x", 1}}), waiting(true)});
  auto r = wait(16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a GPU nao ficou pronta a tempo");
  // Polls end at 1.4, 5.8, 10.2 and 14.6 s; the fraction is dropped.
  EXPECT_EQ(reports, (std::vector<std::int64_t>{1, 5, 10, 14}));
  // The pause after the last poll is taken before the time-out.
  EXPECT_EQ(pauses_s, (std::vector<double>{3, 3, 3, 3}));
  EXPECT_EQ(tb.requests().size(), 4u);
}

TEST_F(ReadinessWait, APollBegunBeforeTheLimitCanStillFindItReady) {
  polls_answer({waiting("aguardando"), waiting("aguardando"), Reply::json(kReady)});
  auto r = wait(10);  // the third poll begins at 8.8 s and ends past the limit
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kReady);
  EXPECT_EQ(reports, (std::vector<std::int64_t>{1, 5}));
}

TEST_F(ReadinessWait, AFailedPollEndsTheWaitAtOnce) {
  for (const Reply& failure : {Reply::json(Json{{"detail", "no"}}, 500), Reply::text("<html>"), Reply::dropped(),
                               Reply::json(Json::array({"pronto"}))}) {
    reports.clear();
    pauses_s.clear();
    polls_answer({waiting("aguardando"), failure});
    auto r = wait(900);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error(), "a GPU nao ficou pronta a tempo");
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(pauses_s.size(), 1u);
  }
}

TEST_F(ReadinessWait, ALimitOfZeroFailsWithoutAPoll) {
  polls_answer({Reply::json(kReady)});
  auto r = wait(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a GPU nao ficou pronta a tempo");
  EXPECT_TRUE(tb.requests().empty());
  EXPECT_TRUE(reports.empty());
}

// The real pause: a stop request ends it, so a stopping program does not
// wait out the 3 seconds or the 900.
TEST(ReadinessWaitPause, AStopRequestEndsTheWait) {
  TestBackend tb;
  tb.on("GET", "/session/s1", waiting("aguardando"));
  SaaSClient client(tb.base_url(), "k", test::trusting());
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return client.esperar_pronta("s1", 900, {}, stop.get_token()); });

  ASSERT_TRUE(tb.wait_for_requests(1));
  stop.request_stop();
  auto r = waited.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "espera interrompida");
}

TEST(ReadinessWaitPause, PausesForTheTimeAskedWhenNotStopped) {
  auto pacing = WaitPacing::real();
  double start = pacing.clock_s();
  EXPECT_TRUE(pacing.pause_s(0.05, {}));
  EXPECT_GE(pacing.clock_s() - start, 0.05);
}

}  // namespace
}  // namespace velmora
