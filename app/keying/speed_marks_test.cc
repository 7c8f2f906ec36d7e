// Speed marks in the transmit text: each moves the speed of the characters after it, keys nothing,
// takes no time, and is undone by a clear. The timelines run in virtual time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morse/alphabet.h"
#include "keyer.h"
#include "test_doubles.h"
#include "timeline_test_support.h"
#include "morse/timing.h"

namespace keyspark {
namespace {

using testing::RecordingPort;
using testing::RecordingTxEvent;
using testing::VirtualClock;
using testing::Intervals;
using testing::intervals;
using testing::expect_intervals;
using testing::kinds;

constexpr char32_t UP = SPEED_UP_MARK;
constexpr char32_t DOWN = SPEED_DOWN_MARK;


int count_of(const std::vector<Event>& evs, const char* kind) {
  int n = 0;
  for (const auto& e : evs) n += std::string(event_kind(e)) == kind;
  return n;
}

/// What follows a keyed letter: a letter gap, the one-unit gap of a prosign run that goes on, or
/// the whole word gap of a space.
enum class Gap { letter, run, word };

/// A letter of the expected timeline and the speed it is keyed at.
struct Keyed {
  char32_t ch;
  int lpm;
  Gap gap = Gap::letter;
};

/// The key-down intervals of `letters` keyed back to back from time 0, each with its own speed.
Intervals expected(const std::vector<Keyed>& letters, int farns = 0) {
  Intervals out;
  double t = 0;
  for (const Keyed& k : letters) {
    const SpeedUnits u = speed_units(k.lpm, farns);
    const std::string_view pattern = *morse_pattern(k.ch);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const double len = (pattern[i] == '.' ? 1 : 3) * u.uc;
      out.emplace_back(t, t + len);
      t += len + (i + 1 < pattern.size() ? u.uc : 0.0);
    }
    t += k.gap == Gap::run ? u.uc : (k.gap == Gap::word ? 7 : 3) * u.ug;
  }
  return out;
}

/// A keyer on a recording port in virtual time.
struct Rig {
  explicit Rig(bool ptt = false) {
    keyer.set_timing(50, 300, 300);
    keyer.set_port(port, Line::rts, false, ptt ? port : nullptr, Line::dtr, false, ptt);
  }
  ~Rig() { keyer.stop(); }

  /// Runs the thread until `states` ("state") events have come, then stops it; every event posted.
  std::vector<Event> run_to_end(int states = 2) {
    std::vector<Event> got;
    keyer.start();
    for (int seen = 0; seen < states;) {
      auto e = events.get(10.0);
      if (!e) {
        ADD_FAILURE() << "no event within 10 s";
        break;
      }
      seen += std::holds_alternative<ev::State>(*e);
      got.push_back(*e);
    }
    keyer.stop();
    EXPECT_TRUE(keyer.join(10.0));
    return got;
  }
  Intervals keyed() { return intervals(port->changes_of("RTS")); }

  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  EventQueue events;
  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>([c = clock] { return c->now(); });
  Keyer keyer{events, clock, std::make_unique<RecordingTxEvent>([c = clock] { return c->now(); })};
};

TEST(SpeedMarks, AreSkippedCharactersThatTakeNoTime) {
  const std::pair<char32_t, int> marks[] = {{UP, 2}, {DOWN, -2}, {SPEED_UP_FINE_MARK, 1}, {SPEED_DOWN_FINE_MARK, -1}};
  for (const auto& [m, wpm] : marks) {
    EXPECT_TRUE(is_speed_mark(m)) << static_cast<unsigned>(m);
    EXPECT_EQ(speed_mark_wpm(m), wpm) << static_cast<unsigned>(m);
  }
  for (char32_t c : {U'+', U'-', U'<', U'>', U' ', U'E', char32_t{0x2192}, char32_t{0x2195}, char32_t{0x21E2}}) {
    EXPECT_FALSE(is_speed_mark(c)) << static_cast<unsigned>(c);
    EXPECT_EQ(speed_mark_wpm(c), 0) << static_cast<unsigned>(c);
  }
  for (char32_t m : {UP, DOWN, SPEED_UP_FINE_MARK, SPEED_DOWN_FINE_MARK}) {
    EXPECT_FALSE(morse_pattern(m));
    EXPECT_EQ(to_upper(m), m) << "the editor upper-cases every character it is given";
  }
  // The estimate counts a mark as nothing, inside a word, a prosign run or before a word gap.
  const std::pair<std::u32string, std::u32string> same[] = {
      {U"E\u2191E\u2193E", U"EEE"},
      {U"<S\u2191K>", U"<SK>"},
      {U"E\u2191 \u2193E", U"E E"},
      {U"\u2191\u2191\u2193", U""},
  };
  for (const auto& [with_marks, without] : same) {
    EXPECT_EQ(estimate_units(with_marks), estimate_units(without));
  }
  EventQueue q;
  Keyer k(q);
  k.append(U"E\u2191E");
  EXPECT_DOUBLE_EQ(k.pending_seconds(), estimate_seconds(U"EE", 0.1, 0.1));
}

TEST(SpeedMarks, EachMarkMovesTheSpeedOfTheLettersAfterIt) {
  struct Case {
    const char* name;
    int lpm, farns;
    std::u32string text;
    std::vector<Keyed> letters;
    int offset_after;  // WPM
  };
  const Case cases[] = {
      {"up then down", 60, 0, U"E\u2191E\u2193E", {{'E', 60}, {'E', 70}, {'E', 60}}, 0},
      {"a fast exchange", 60, 0, U"\u2191\u21915NN\u2193\u2193", {{'5', 80}, {'N', 80}, {'N', 80}}, 0},
      {"marks that cancel leave a plain letter gap", 60, 0, U"E\u2191\u2193E", {{'E', 60}, {'E', 60}}, 0},
      {"three up", 60, 0, U"E\u2191\u2191\u2191E", {{'E', 60}, {'E', 90}}, 6},
      // A logger's 20, 25, 20 WPM: dots of 60, 48 and 60 ms.
      {"fine marks of one WPM", 100, 0, U"E\u2191\u2191\u21E1E\u2193\u2193\u21E3E", {{'E', 100}, {'E', 125}, {'E', 100}}, 0},
      {"a fine mark alone", 60, 0, U"E\u21E3E", {{'E', 60}, {'E', 55}}, -1},
      {"down", 60, 0, U"E\u2193E", {{'E', 60}, {'E', 50}}, -2},
      {"the speed stays until the next mark", 60, 0, U"\u2191EE E", {{'E', 70}, {'E', 70, Gap::word}, {'E', 70}}, 2},
      {"a mark after a space", 60, 0, U"E \u2191E", {{'E', 60, Gap::word}, {'E', 70}}, 2},
      {"clamped at the highest speed", 400, 0, U"E\u2191E", {{'E', 400}, {'E', 400}}, 2},
      {"the offset beyond the clamp still counts", 395, 0, U"\u2191E\u2193\u2193E", {{'E', 400}, {'E', 385}}, -2},
      {"clamped at the lowest speed", 25, 0, U"\u2193E\u2191E", {{'E', 25}, {'E', 25}}, 0},
      {"Farnsworth stays as set", 60, 20, U"E\u2191E", {{'E', 60}, {'E', 70}}, 2},
      // Inside a run a mark keeps the run going: K follows S after one unit, as one sign.
      {"inside a prosign", 60, 0, U"<S\u2191K>E", {{'S', 60, Gap::run}, {'K', 70}, {'E', 70}}, 2},
      // A mark is no letter: the run still ends after the fourth keyed letter.
      {"not counted in a run", 60, 0, U"<EEE\u2191EE",
       {{'E', 60, Gap::run}, {'E', 60, Gap::run}, {'E', 60, Gap::run}, {'E', 70}, {'E', 70}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.keyer.set_speed(c.lpm, c.farns);
    rig.keyer.append(c.text);
    const auto got = rig.run_to_end();
    expect_intervals(rig.keyed(), expected(c.letters, c.farns));
    EXPECT_EQ(count_of(got, "sent"), static_cast<int>(c.text.size())) << "every character, marks too";
    EXPECT_EQ(count_of(got, "start"), static_cast<int>(c.letters.size())) << "a mark starts no keying";
    EXPECT_EQ(rig.keyer.mark_wpm(), c.offset_after);
    EXPECT_EQ(rig.keyer.timing().lpm, c.lpm) << "the operator's speed is not changed";
  }
}

TEST(SpeedMarks, AreReportedSentLikeAnySkippedCharacter) {
  Rig rig;
  rig.keyer.append(U"E\u2191E\u2193E");
  const auto got = rig.run_to_end();
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"state", "start", "sent", "sent", "start", "sent", "sent", "start",
                                                  "sent", "state"}));
}

// A mark keeps the next letter on the ideal timeline, as any skipped character does: late
// wake-ups delay single edges and never add up.
TEST(SpeedMarks, LateWakeUpsDoNotAccumulateAcrossMarks) {
  Rig rig;
  rig.clock->late = 0.0007;
  std::u32string text;
  std::vector<Keyed> letters;
  for (int i = 0; i < 50; ++i) {
    text += U"E\u2191I\u2193";
    letters.push_back({'E', 60});
    letters.push_back({'I', 70});
  }
  rig.keyer.append(text);
  rig.run_to_end();
  const Intervals got = rig.keyed(), want = expected(letters);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_GE(got[i].first - want[i].first, -1e-9) << i;
    EXPECT_LE(got[i].first - want[i].first, 0.0007 + 1e-9) << i;
  }
}

// A clear in the middle of a fast exchange: the text after it goes out at the operator's speed.
TEST(SpeedMarks, ClearInTheMiddleOfAFastExchangeResetsTheSpeed) {
  Rig rig;
  int offset_before = 0;
  rig.keyer.append(U"\u2191\u21915NN\u2193\u2193");
  rig.clock->at(0.05, [&rig, &offset_before] {  // in the first dot of 5, 0.075 s long at 80 LPM
    offset_before = rig.keyer.mark_wpm();
    rig.keyer.clear();
    rig.keyer.append(U"E");
  });
  const auto got = rig.run_to_end(3);
  EXPECT_EQ(kinds(got),
            (std::vector<std::string>{"state", "sent", "sent", "start", "back", "state", "start", "sent", "state"}));
  EXPECT_EQ(offset_before, 4);
  EXPECT_EQ(rig.keyer.mark_wpm(), 0);
  expect_intervals(rig.keyed(), {{0.0, 0.05}, {0.05, 0.15}});
  EXPECT_DOUBLE_EQ(rig.keyer.timing().uc, 0.1);
}

// The clear lands after the mark was taken, while it waits for the PTT lead, and the wait still
// ends normally: the mark belongs to the cleared text and must not move the speed.
TEST(SpeedMarks, AMarkTakenBeforeAClearDoesNotMoveTheSpeedAfterIt) {
  Rig rig(true);
  rig.keyer.append(U"\u2191E");
  rig.clock->at_read(0.05, [&rig] {
    rig.keyer.clear();
    rig.keyer.append(U"E");
  });
  const auto got = rig.run_to_end(3);
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"state", "sent", "state", "start", "sent", "state"}));
  EXPECT_EQ(std::get<ev::Sent>(got[1]).cg, 0u) << "the window ignores it";
  EXPECT_EQ(rig.keyer.mark_wpm(), 0);
  // A new transmission after the clear: PTT on at 0.05, E after the lead at 60 LPM.
  expect_intervals(rig.keyed(), {{0.1, 0.2}});
}

TEST(SpeedMarks, SetSpeedKeepsTheOffsetAndClearResetsIt) {
  Rig rig;
  rig.keyer.append(U"\u2191");
  rig.run_to_end();
  ASSERT_EQ(rig.keyer.mark_wpm(), 2);

  rig.keyer.set_lpm(100);
  KeyerTiming t = rig.keyer.timing();
  EXPECT_EQ(t.lpm, 100);
  EXPECT_NEAR(t.uc, 1.2 / 22, 1e-12);  // 110 LPM
  EXPECT_DOUBLE_EQ(t.unit, t.uc);

  rig.keyer.set_speed(100, 30);
  t = rig.keyer.timing();
  EXPECT_EQ(t.farns, 30);
  EXPECT_NEAR(t.uc, 1.2 / 30, 1e-12);
  EXPECT_NEAR(t.ug, (60.0 / 22 - 37.2 / 30) / 19, 1e-12);
  EXPECT_EQ(rig.keyer.mark_wpm(), 2);

  rig.keyer.clear();
  t = rig.keyer.timing();
  EXPECT_EQ(rig.keyer.mark_wpm(), 0);
  EXPECT_EQ(t.lpm, 100);
  EXPECT_NEAR(t.uc, 1.2 / 30, 1e-12);
  EXPECT_NEAR(t.ug, (60.0 / 20 - 37.2 / 30) / 19, 1e-12);
}

}  // namespace
}  // namespace keyspark
