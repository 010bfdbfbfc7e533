/*
 * Tests the buffer that holds items back for a set delay: `por` puts one in, `pega` takes the head
 * once it is old enough, `set_atraso` sets the delay and `limpa` empties it. Most timing rules run
 * as a table of scenarios on a clock moved by hand, so that ages are exact and nothing sleeps.
 * Separate tests cover sharing without copying, several threads at once, and the waiting take
 * `pega_esperando`.
 */
#include "engine/delay_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// A clock the test moves by hand.
struct FakeClock {
  double now = 100.0;
  // The function returned points at this object, so the clock must outlive the buffer using it and
  // must not be moved or copied in between.
  DelayBuffer<int>::Clock fn() {
    return [this] { return now; };
  }
};

// One step of a scenario: at time `t`, put `put` (when not -1) or ask for
// the head and expect `got` (nothing when -1).
struct Step {
  double t;
  char op;  // 'p' put, 'g' take, 'd' set the delay to `value`, 'c' empty
  // The item put in, the item expected or the new delay in seconds, depending on `op`. Since -1
  // means that nothing is expected, items have to be zero or more.
  double value;
};

struct Scenario {
  const char* name;
  std::size_t capacity;
  double delay;
  std::vector<Step> steps;
};

class DelayBufferScenario : public testing::TestWithParam<Scenario> {};

TEST_P(DelayBufferScenario, HandsOutOnlyDueItemsInOrder) {
  const auto& s = GetParam();
  FakeClock clock;
  DelayBuffer<int> buf(s.capacity, clock.fn());
  buf.set_atraso(s.delay);
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const auto& step = s.steps[i];
    // Step times count from the clock's start at 100, so a step at 0.5 runs at 100.5.
    clock.now = 100.0 + step.t;
    switch (step.op) {
      case 'p': buf.por(static_cast<int>(step.value)); break;
      case 'd': buf.set_atraso(step.value); break;
      case 'c': buf.limpa(); break;
      case 'g': {
        auto got = buf.pega();
        if (step.value < 0) EXPECT_FALSE(got) << s.name << " step " << i;
        else EXPECT_EQ(got, std::optional<int>(static_cast<int>(step.value))) << s.name << " step " << i;
        break;
      }
    }
    // Holds after every kind of step, so an overflow has to be dealt with during the put itself.
    EXPECT_LE(buf.size(), s.capacity);
  }
}

// In the lowering case the items are 1.0, 0.5 and 0.1 s old when the delay becomes 0.3: two come
// out, and the third waits until 1.25. In the case of the overlong delay, each put into the full
// buffer drops the oldest before it reaches 1 s, so nothing comes out until the delay is 0, and
// then item 3 is the head.
INSTANTIATE_TEST_SUITE_P(
    Table, DelayBufferScenario,
    testing::Values(
        Scenario{"no delay: next take", 4, 0.0, {{0, 'p', 1}, {0, 'g', 1}, {0, 'g', -1}}},
        Scenario{"negative delay is none", 4, -5.0, {{0, 'p', 1}, {0, 'p', 2}, {0, 'g', 1}, {0, 'g', 2}}},
        Scenario{"empty buffer", 4, 0.0, {{0, 'g', -1}, {0, 'c', 0}, {0, 'g', -1}}},
        Scenario{"young head waits, exactly due comes out",
                 4, 0.5, {{0, 'p', 1}, {0.49, 'g', -1}, {0.5, 'g', 1}}},
        Scenario{"one per take, in order, when several are due",
                 8, 0.1, {{0, 'p', 1}, {0.01, 'p', 2}, {0.02, 'p', 3}, {1, 'g', 1}, {1, 'g', 2}, {1, 'g', 3}, {1, 'g', -1}}},
        Scenario{"overflow drops the oldest for good",
                 3, 0.0, {{0, 'p', 1}, {0, 'p', 2}, {0, 'p', 3}, {0, 'p', 4}, {0, 'g', 2}, {0, 'g', 3}, {0, 'g', 4}, {0, 'g', -1}}},
        Scenario{"raising the delay holds back waiting items",
                 4, 0.0, {{0, 'p', 1}, {0, 'd', 1.0}, {0.5, 'g', -1}, {1.0, 'g', 1}}},
        Scenario{"lowering the delay lets the old enough out, one per take",
                 4, 5.0, {{0, 'p', 1}, {0.5, 'p', 2}, {0.9, 'p', 3}, {1, 'g', -1}, {1, 'd', 0.3},
                          {1, 'g', 1}, {1, 'g', 2}, {1, 'g', -1}, {1.25, 'g', 3}}},
        Scenario{"a delay longer than capacity over rate lets nothing out",
                 3, 1.0, {{0.0, 'p', 1}, {0.3, 'p', 2}, {0.6, 'p', 3}, {0.9, 'p', 4}, {0.95, 'g', -1},
                          {1.2, 'p', 5}, {1.25, 'g', -1}, {1.25, 'd', 0.0}, {1.25, 'g', 3}}},
        Scenario{"emptying drops what waits", 4, 0.0, {{0, 'p', 1}, {0, 'p', 2}, {0, 'c', 0}, {0, 'g', -1}, {0, 'p', 3}, {0, 'g', 3}}}),
    [](const testing::TestParamInfo<Scenario>& p) {
      // Test names may hold only letters, digits and underscores, so "empty buffer" becomes
      // "empty_buffer". Scenario names must still differ after that.
      std::string n = p.param.name;
      for (auto& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(DelayBuffer, MovesItemsWithoutCopyingThem) {
  DelayBuffer<std::shared_ptr<const std::vector<float>>> buf(2);
  auto chunk = std::make_shared<const std::vector<float>>(8000, 0.25f);
  // The address of the samples is compared, since equal contents would not reveal a copy.
  const float* data = chunk->data();
  buf.por(chunk);
  auto out = buf.pega();
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->data(), data);
}

// A producer, a consumer and a third thread that moves the delay and empties
// the buffer, all at once: items still come out in the order they went in.
TEST(DelayBufferThreads, ProducerConsumerAndControlTogether) {
  DelayBuffer<int> buf(90);
  constexpr int kItems = 20000;
  // One above the last produced item, 19999, so it fits the rising order and also tells the
  // consumer to stop.
  constexpr int kLast = kItems;  // put in once the others are done, never emptied away
  std::vector<int> seen;
  std::jthread consumer([&] {
    for (;;) {
      if (auto item = buf.pega()) {
        seen.push_back(*item);
        if (*item == kLast) return;
      }
    }
  });
  {
    // Threads are joined in reverse order of declaration: the producer finishes first, and only
    // then is this one told to stop. It therefore interferes during the whole production.
    std::jthread control([&](std::stop_token st) {
      for (int n = 1; !st.stop_requested(); ++n) {
        // Zero and a negative delay both mean none, so the setting changes all the time without
        // holding items back.
        buf.set_atraso((n % 3 == 0) ? 0.0 : -1.0);
        if (n % 500 == 0) buf.limpa();
        std::this_thread::yield();
      }
    });
    std::jthread producer([&] {
      for (int i = 0; i < kItems; ++i) buf.por(i);
    });
  }
  buf.set_atraso(0.0);
  buf.por(kLast);
  // `seen` has no lock; it may be read only once the consumer has ended.
  consumer.join();
  ASSERT_EQ(seen.back(), kLast);
  // Gaps are fine, as items are lost to overflow and emptying. Strictly rising values rule out
  // both swapped and repeated items.
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << "out of order at " << i;
}


TEST(DelayBufferWaiting, AWaitingPlayerWakesWhenAnItemComes) {
  DelayBuffer<int> buffer(10);
  std::optional<int> got;
  auto started = std::chrono::steady_clock::now();
  std::jthread player([&] { got = buffer.pega_esperando(std::chrono::minutes(2)); });
  // May run before or after the player starts to wait; the item has to arrive either way.
  buffer.por(7);
  player.join();
  EXPECT_EQ(got, 7);
  // Far below the wait it was allowed: it was woken, not timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
}

TEST(DelayBufferWaiting, AnItemNotYetDueOrNoneAtAllIsWaitedForAtMostTheWait) {
  FakeClock clock;
  DelayBuffer<int> buffer(10, clock.fn());
  // The fake clock stands still here, yet the call returns: the wait itself runs on real time, and
  // only an item's age follows the buffer's clock.
  EXPECT_EQ(buffer.pega_esperando(std::chrono::milliseconds(1)), std::nullopt);
  buffer.set_atraso(0.5);
  buffer.por(1);
  EXPECT_EQ(buffer.pega_esperando(std::chrono::milliseconds(1)), std::nullopt) << "not due by the buffer's clock";
  clock.now += 0.5;
  EXPECT_EQ(buffer.pega_esperando(std::chrono::milliseconds(1)), 1);
}

}  // namespace
}  // namespace velmora
