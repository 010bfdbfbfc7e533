#include "platform/common/close_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/latch.h"

namespace velmora::platform {
namespace {

TEST(CloseGate, TheOneWhoFindsTheDeviceFreeClosesIt) {
  {
    CloseGate gate;  // close with nobody inside: the closer closes
    EXPECT_TRUE(gate.close());
    EXPECT_FALSE(gate.close()) << "a second close has nothing left to do";
    EXPECT_FALSE(gate.enter()) << "no call gets into a closed device";
  }
  {
    CloseGate gate;  // close during a call: the caller closes on its way out
    ASSERT_TRUE(gate.enter());
    EXPECT_FALSE(gate.close());
    EXPECT_TRUE(gate.leave());
    EXPECT_FALSE(gate.enter());
  }
  {
    CloseGate gate;  // calls one after another, then a close
    ASSERT_TRUE(gate.enter());
    EXPECT_FALSE(gate.leave());
    ASSERT_TRUE(gate.enter());
    EXPECT_FALSE(gate.leave());
    EXPECT_TRUE(gate.close());
  }
}

TEST(CloseGate, RefusesASecondCallerWhileOneIsInside) {
  CloseGate gate;
  ASSERT_TRUE(gate.enter());
  EXPECT_FALSE(gate.enter());
  EXPECT_FALSE(gate.leave());
  EXPECT_TRUE(gate.enter());
  EXPECT_FALSE(gate.leave());
}

TEST(CloseGate, ACloseEndsAWaitInsideACall) {
  CloseGate gate;
  test::Latch inside(1);
  std::atomic<bool> woken_by_close{false};
  std::jthread caller([&] {
    ASSERT_TRUE(gate.enter());
    inside.count_down();
    // Far beyond the test's own time-out: only the close can end it.
    woken_by_close = gate.wait_until(CloseGate::Clock::now() + std::chrono::hours(1));
    EXPECT_TRUE(gate.leave());
  });
  inside.wait();
  EXPECT_FALSE(gate.close());
  caller.join();
  EXPECT_TRUE(woken_by_close);
}

// However a call and a close interleave, the device is closed exactly once,
// and never while a call is inside it.
TEST(CloseGate, ExactlyOneCloseHoweverCallsAndTheCloseInterleave) {
  for (int round = 0; round < 500; ++round) {
    CloseGate gate;
    std::atomic<int> closes{0};
    std::atomic<bool> in_call{false};
    test::Latch go(2);
    std::jthread caller([&] {
      go.arrive_and_wait();
      while (gate.enter()) {
        in_call = true;
        in_call = false;
        if (gate.leave()) {
          ++closes;
          return;
        }
      }
    });
    std::jthread closer([&] {
      go.arrive_and_wait();
      if (gate.close()) {
        EXPECT_FALSE(in_call.load());
        ++closes;
      }
    });
    caller.join();
    closer.join();
    ASSERT_EQ(closes.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace velmora::platform
