// The queue on its own: what take() hands out, and how holds, clears and blocks change it.
#include "transmit_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "morse/alphabet.h"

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

/// Where `place` stands: how many characters must be confirmed sent before it counts as sent.
/// Confirms them, so it is asked once per queue.
std::size_t confirmed_before(TransmitQueue& q, std::uint64_t place) {
  std::size_t n = 0;
  while (!q.place_sent(place) && n < 1000) {
    q.confirm_sent(q.clear_gen());
    ++n;
  }
  return n;
}

// A place follows the edits of the text as a left-gravity mark of the editor did: "ABCD" with A
// taken, the place after D, and "EF" typed after it where a case needs text behind the place.
TEST(TransmitQueuePlaces, FollowEditsAsALeftGravityMark) {
  const struct Case {
    const char* name;
    bool text_after;  // "EF" appended after the place
    std::size_t offset, removed;  // in the queue, which starts after the A taken
    std::u32string inserted;
    std::size_t place;
  } cases[] = {
      {"inserted at the place goes after it", false, 3, 0, U"EF", 4},
      {"inserted before it moves it on", false, 0, 0, U"XY", 6},
      {"removed before it moves it back", false, 1, 1, U"", 3},
      {"replaced before it, by more", false, 0, 1, U"XYZ", 6},
      {"a removal across it leaves it at the removal's start", true, 2, 2, U"", 3},
      {"a replacement ending at it leaves it before the new text", false, 2, 1, U"XYZ", 3},
      {"a removal starting at it leaves it", true, 3, 2, U"", 4},
      {"everything waiting removed: only the character taken is before it", true, 0, 5, U"", 1},
      {"after it, nothing changes", true, 4, 1, U"Q", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransmitQueue q;
    KeyerTiming tm;
    q.append(U"ABCD");
    ASSERT_TRUE(q.take(true, tm));
    const std::uint64_t place = q.place_at_end();
    if (c.text_after) q.append(U"EF");
    ASSERT_TRUE(q.splice(q.view().version, c.offset, c.removed, c.inserted));
    EXPECT_EQ(confirmed_before(q, place), c.place);
  }
}

TEST(TransmitQueuePlaces, CountOnlyWhatIsConfirmedSentSinceTheLastClear) {
  TransmitQueue q;
  KeyerTiming tm;
  const std::uint64_t at_start = q.place_at_end();
  EXPECT_TRUE(q.place_sent(at_start)) << "nothing before it";
  q.append(U"CQ");
  const std::uint64_t after_cq = q.place_at_end();
  const std::uint64_t again = q.place_at_end();
  q.append(U" TEST");
  const std::uint64_t after_test = q.place_at_end();

  // Taken is not sent; a character put back and taken again is still the same one.
  const auto c = q.take(true, tm);
  ASSERT_TRUE(c);
  q.put_back(c->ch, c->cg);
  ASSERT_TRUE(q.take(true, tm));
  ASSERT_TRUE(q.take(true, tm));
  EXPECT_FALSE(q.place_sent(after_cq)) << "taken, not confirmed";
  q.confirm_sent(q.clear_gen());
  EXPECT_FALSE(q.place_sent(after_cq));
  q.confirm_sent(q.clear_gen());
  EXPECT_TRUE(q.place_sent(after_cq));
  EXPECT_TRUE(q.place_sent(again));
  EXPECT_FALSE(q.place_sent(after_test));
  EXPECT_EQ(q.sent(), 2u);

  // A hold hands the taken characters back: the places stay where they are.
  ASSERT_TRUE(q.take(true, tm));
  const auto t = q.take(true, tm);
  ASSERT_TRUE(t);
  q.hold();
  q.put_back(std::vector<TakenChar>{*t});
  q.resume();
  EXPECT_EQ(confirmed_before(q, after_test), 5u);

  // A clear forgets every place and the count; a confirmation from before it counts nothing.
  q.forget_place(at_start);
  q.append(U"AB");
  const std::uint64_t old = q.place_at_end();
  const std::uint64_t old_cg = q.clear_gen();
  q.clear();
  EXPECT_TRUE(q.place_sent(old)) << "cleared: nothing left to wait for";
  EXPECT_EQ(q.sent(), 0u);
  q.append(U"K");
  const std::uint64_t fresh = q.place_at_end();
  EXPECT_NE(fresh, old);
  q.confirm_sent(old_cg);
  EXPECT_FALSE(q.place_sent(fresh)) << "a confirmation from before the clear";
  q.confirm_sent(q.clear_gen());
  EXPECT_TRUE(q.place_sent(fresh));
}

// The speed marks of all the text since the last clear, taken or not, and nothing else.
TEST(TransmitQueuePlaces, TheMarksOfTheWholeTextAndTheLineRun) {
  TransmitQueue q;
  KeyerTiming tm;
  const std::u32string up(1, SPEED_UP_MARK), down1(1, SPEED_DOWN_FINE_MARK);
  q.append(up + U"E" + up + U"E" + down1);
  EXPECT_EQ(q.text_mark_wpm(), 2 * SPEED_MARK_WPM - SPEED_FINE_MARK_WPM);
  ASSERT_TRUE(q.take(true, tm));
  ASSERT_TRUE(q.take(true, tm));
  EXPECT_EQ(q.text_mark_wpm(), 2 * SPEED_MARK_WPM - SPEED_FINE_MARK_WPM) << "taken still counts";
  ASSERT_TRUE(q.splice(q.view().version, 0, 1, U"X" + up + up));  // the second up mark, replaced
  EXPECT_EQ(q.text_mark_wpm(), 3 * SPEED_MARK_WPM - SPEED_FINE_MARK_WPM);
  q.clear();
  EXPECT_EQ(q.text_mark_wpm(), 0);

  // Characters since the last line break, whether it is still waiting or taken already.
  q.append(U"AB\nCD");
  EXPECT_EQ(q.line_run(), 2u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.take(true, tm));
  EXPECT_EQ(q.line_run(), 2u);
  q.append(U"EF");
  EXPECT_EQ(q.line_run(), 4u);
  q.clear();
  q.append(U"GH");
  EXPECT_EQ(q.line_run(), 2u);
}

}  // namespace
}  // namespace keyspark
