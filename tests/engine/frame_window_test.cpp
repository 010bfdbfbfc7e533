/*
 * Steps a FrameWindow by hand through offers, sends and answers, on a clock that moves only when a
 * test moves it. A frame handed back by offer, answered or sent is the caller's to send, and sent
 * must be called after it; that call may hand back one more frame that came meanwhile.
 */
#include <gtest/gtest.h>

#include "engine/frame_window.h"

namespace velmora {
namespace {

class Window : public testing::Test {
 protected:
  OutgoingFrame frame(std::uint8_t id) { return {{id}, now_}; }
  // Zero stands for no frame, so the ids in these tests start at 1.
  static std::uint8_t id_of(const std::optional<OutgoingFrame>& f) { return f ? f->jpg.at(0) : 0; }

  double now_ = 100.0;
  // Two places and a limit of 15 ms. The clock lambda reads now_, which is declared first and so
  // is set before the window is built.
  FrameWindow window_{2, 0.015, [this] { return now_; }};
};

TEST_F(Window, FramesGoAtOnceWhilePlacesAreFreeAndTheNewestWaitsForOne) {
  EXPECT_EQ(id_of(window_.offer(frame(1))), 1);
  EXPECT_EQ(id_of(window_.sent()), 0);
  EXPECT_EQ(id_of(window_.offer(frame(2))), 2);
  EXPECT_EQ(id_of(window_.sent()), 0);
  EXPECT_EQ(window_.in_flight(), 2u);

  // Both places are taken, so frame 3 is held; frame 4 then replaces it instead of queuing behind
  // it.
  EXPECT_FALSE(window_.offer(frame(3)));
  now_ += 0.005;
  EXPECT_FALSE(window_.offer(frame(4)));
  EXPECT_TRUE(window_.holding());
  now_ += 0.010;  // frame 4 is 10 ms old, within the limit
  EXPECT_EQ(id_of(window_.answered()), 4) << "the newest, not the one that came first";
  EXPECT_EQ(window_.in_flight(), 2u);
  EXPECT_EQ(id_of(window_.sent()), 0);
  EXPECT_FALSE(window_.holding());
}

TEST_F(Window, AFrameThatWaitedPastTheLimitIsDroppedForTheCamerasNext) {
  window_.offer(frame(1));
  window_.sent();
  window_.offer(frame(2));
  window_.sent();
  EXPECT_FALSE(window_.offer(frame(3)));
  // Frame 3 is now about 15 ms old, so the answer frees a place without handing anything back, and
  // in_flight falls from 2 to 1.
  now_ += 0.015;
  EXPECT_FALSE(window_.answered());
  EXPECT_FALSE(window_.holding());
  EXPECT_EQ(window_.in_flight(), 1u);
  EXPECT_EQ(id_of(window_.offer(frame(4))), 4) << "the freed place is the next frame's";
}

TEST_F(Window, OnlyOneThreadSendsAndItTakesWhatCameMeanwhile) {
  EXPECT_EQ(id_of(window_.offer(frame(1))), 1);
  // Frame 1 is still being sent when frame 2 arrives and frame 1's answer too.
  EXPECT_FALSE(window_.offer(frame(2)));
  // The answer frees a place, but the first send has not been reported done, so frame 2 is kept
  // for the sending thread to collect through sent.
  EXPECT_FALSE(window_.answered());
  EXPECT_EQ(id_of(window_.sent()), 2) << "the thread that was sending goes on with it";
  EXPECT_EQ(id_of(window_.sent()), 0);
  EXPECT_EQ(window_.in_flight(), 1u);
}

TEST_F(Window, AnAnswerWithNothingInFlightAndAResetLeaveNoPlaceTaken) {
  EXPECT_FALSE(window_.answered());
  EXPECT_EQ(window_.in_flight(), 0u);
  window_.offer(frame(1));
  window_.offer(frame(2));  // held: frame 1 is still being sent
  window_.reset();
  EXPECT_EQ(window_.in_flight(), 0u);
  EXPECT_FALSE(window_.holding());
  EXPECT_EQ(id_of(window_.offer(frame(3))), 3) << "no thread counts as sending after a reset";
}

TEST(FrameWindowHolding, WithNoLimitAFrameFindingEveryPlaceTakenIsDropped) {
  FrameWindow window(1, 0, [] { return 5.0; });
  ASSERT_TRUE(window.offer({{1}, 5.0}));
  window.sent();
  EXPECT_FALSE(window.offer({{2}, 5.0}));
  EXPECT_FALSE(window.answered());
  EXPECT_EQ(window.in_flight(), 0u);
}

}  // namespace
}  // namespace velmora
