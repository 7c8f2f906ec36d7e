// The queue on its own: what take() hands out, and how holds, clears and blocks change it.
#include "transmit_queue.h"

#include <gtest/gtest.h>

#include "alphabet.h"

namespace keyspark {
namespace {

TEST(TransmitQueue, TakesOnlyWhenFreeAndHandsOutTheGenerationsOfTheMoment) {
  TransmitQueue q;
  KeyerTiming tm;
  q.append(U"AB");
  EXPECT_FALSE(q.take(false, tm)) << "not ready";
  q.hold();
  EXPECT_FALSE(q.take(true, tm)) << "held";
  q.resume();
  q.block();
  EXPECT_FALSE(q.take(true, tm)) << "blocked";
  q.unblock();
  const auto a = q.take(true, tm);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ch, U'A');
  EXPECT_EQ(a->g, q.generation());
  EXPECT_EQ(a->cg, q.clear_gen());
  EXPECT_EQ(q.view().taken, 1u);
  EXPECT_EQ(q.pending(), 1u);

  // Put back in front while no clear came in; dropped after one.
  q.put_back(a->ch, a->cg);
  EXPECT_EQ(q.buffer().text, U"AB");
  EXPECT_EQ(q.view().taken, 0u);
  const auto again = q.take(true, tm);
  ASSERT_TRUE(again);
  q.clear();
  q.put_back(again->ch, again->cg);
  EXPECT_EQ(q.buffer().text, U"");
  EXPECT_EQ(q.view().taken, 0u);
}

TEST(TransmitQueue, TheLimitHoldsOnlyWhatNoHoldOrClearOvertook) {
  struct Case {
    const char* name;
    void (*between)(TransmitQueue&);
    bool limit;
    std::u32string left;
  } cases[] = {
      {"nothing between", [](TransmitQueue&) {}, true, U"AB"},
      {"a hold between", [](TransmitQueue& q) { q.hold(); }, false, U"AB"},
      {"a clear between", [](TransmitQueue& q) { q.clear(); }, false, U""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransmitQueue q;
    KeyerTiming tm;
    q.append(U"AB");
    const auto a = q.take(true, tm);
    ASSERT_TRUE(a);
    c.between(q);
    EXPECT_EQ(q.hold_at_limit(*a), c.limit);
    EXPECT_EQ(q.buffer().text, c.left);
    EXPECT_TRUE(q.held() || !c.limit);
  }
}

TEST(TransmitQueue, AClearClosesAProsignRunAndResetsTheSpeedMarks) {
  TransmitQueue q;
  q.set_speed(60, 0);
  const double uc = q.timing().uc;
  KeyerTiming tm;
  q.append(std::u32string(1, SPEED_UP_MARK));
  const auto mark = q.take(true, tm);
  ASSERT_TRUE(mark);
  q.take_speed_mark(mark->ch, mark->cg);
  EXPECT_EQ(q.mark_wpm(), SPEED_MARK_WPM);
  EXPECT_LT(q.timing().uc, uc);
  const std::uint64_t g = q.generation();
  EXPECT_TRUE(q.open_prosign(g));
  q.clear();
  EXPECT_FALSE(q.prosign_open());
  EXPECT_EQ(q.mark_wpm(), 0);
  EXPECT_DOUBLE_EQ(q.timing().uc, uc);
  EXPECT_FALSE(q.open_prosign(g)) << "a bracket taken before the clear opens nothing";
  q.take_speed_mark(mark->ch, mark->cg);
  EXPECT_EQ(q.mark_wpm(), 0) << "a mark taken before the clear moves nothing";
}

}  // namespace
}  // namespace keyspark
