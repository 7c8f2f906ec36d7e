#include "keying/devices/hamlib/cat_pacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keyspark {
namespace {

// At 20 WPM one unit is 60 ms. C is 11 units of elements, Q 13, E 1, T 3; a letter gap 3 units,
// a word gap 7 (4 more after a letter's gap).
constexpr double kUnit20 = 0.06;

struct PieceCase {
  const char* name;
  std::u32string pending;
  int wpm;
  bool after_char;
  CatPacingLimits limits;
  std::string text;
  std::size_t taken;
  int wpm_after;
  bool ends_with_char;
};

class CatPieceTable : public ::testing::TestWithParam<PieceCase> {};

TEST_P(CatPieceTable, TakesWholeWordsWithinTheLimits) {
  const PieceCase& c = GetParam();
  const CatPiece p = next_cat_piece(c.pending, c.wpm, c.after_char, c.limits);
  EXPECT_EQ(p.text, c.text);
  EXPECT_EQ(p.taken, c.taken);
  EXPECT_EQ(p.wpm, c.wpm_after);
  EXPECT_EQ(p.ends_with_char, c.ends_with_char);
  ASSERT_EQ(p.ends.size(), p.taken);
  for (std::size_t i = 1; i < p.ends.size(); ++i) EXPECT_LE(p.ends[i - 1], p.ends[i]) << "character " << i;
  if (!p.ends.empty()) {
    EXPECT_LE(p.ends.back(), p.seconds + 1e-9);
  }
  EXPECT_LE(p.text.size(), c.limits.max_chars);
  // Only a single character that alone is too long may pass the time limit.
  if (p.text.size() > 1) {
    EXPECT_LE(p.seconds, c.limits.max_seconds + 1e-9);
  }
}

const CatPacingLimits kDefault{};
const CatPacingLimits kShort{24, 2.5};
const CatPacingLimits kFew{5, 30.0};

INSTANTIATE_TEST_SUITE_P(
    Cases, CatPieceTable,
    ::testing::Values(
        PieceCase{"empty", U"", 20, false, kDefault, "", 0, 20, false},
        // "CQ " is 34 units (2.04 s); a second "CQ " would pass 2.5 s.
        PieceCase{"words_until_time_limit", U"CQ CQ DE K1ABC", 20, false, kShort, "CQ ", 3, 20, false},
        PieceCase{"all_that_fits", U"CQ CQ", 20, false, {24, 10.0}, "CQ CQ", 5, 20, true},
        // 24 characters: five words without the word gap after them; the sixth waits.
        PieceCase{"character_limit", U"EEEE EEEE EEEE EEEE EEEE EEEE", 60, false, {24, 30.0}, "EEEE EEEE EEEE EEEE EEEE",
                  24, 60, true},
        PieceCase{"word_that_would_pass_the_limit_waits", U"EEEE EEEEEEEE", 60, false, {8, 30.0}, "EEEE ", 5, 60,
                  false},
        PieceCase{"long_word_is_cut", U"EEEEEEEE EE", 20, false, kFew, "EEEEE", 5, 20, true},
        PieceCase{"one_slow_character_still_goes", U"00", 5, false, kDefault, "0", 1, 5, true},
        PieceCase{"leading_speed_marks_set_the_speed", U"\u2191\u21E1CQ", 20, false, kDefault, "CQ", 4, 23, true},
        PieceCase{"speed_mark_ends_the_piece", U"CQ \u2193DE", 20, false, kDefault, "CQ ", 3, 20, false},
        PieceCase{"speed_is_clamped", U"\u2191\u2191E", 79, false, kDefault, "E", 3, CAT_WPM_MAX, true},
        PieceCase{"merged_prosign_as_one_character", U"<AR> K", 20, false, kDefault, "+ K", 6, 20, true},
        PieceCase{"prosign_without_character_as_letters", U"<SK>", 20, false, kDefault, "SK", 4, 20, true},
        PieceCase{"open_prosign_goes_as_letters", U"<A", 20, false, kDefault, "A", 2, 20, true},
        PieceCase{"prosign_ends_at_word_gap", U"<BT TEST", 20, false, kDefault, "= TEST", 8, 20, true},
        PieceCase{"newline_is_a_word_gap", U"CQ\nK", 20, false, kDefault, "CQ K", 4, 20, true},
        PieceCase{"unsendable_characters_key_nothing", U"\u00C4E#", 20, false, kDefault, "E", 3, 20, true}),
    [](const ::testing::TestParamInfo<PieceCase>& info) { return std::string(info.param.name); });

TEST(CatPiece, EachCharacterEndsWhenItsElementsAreKeyed) {
  const CatPiece p = next_cat_piece(U"CQ E", 20);
  ASSERT_EQ(p.ends.size(), 4u);
  EXPECT_NEAR(p.ends[0], 11 * kUnit20, 1e-9);                 // C
  EXPECT_NEAR(p.ends[1], (11 + 3 + 13) * kUnit20, 1e-9);      // Q
  EXPECT_NEAR(p.ends[2], (11 + 3 + 13 + 7) * kUnit20, 1e-9);  // the word gap is over
  EXPECT_NEAR(p.ends[3], (11 + 3 + 13 + 7 + 1) * kUnit20, 1e-9);
  EXPECT_NEAR(p.seconds, (11 + 3 + 13 + 7 + 1 + 3) * kUnit20, 1e-9);
}

TEST(CatPiece, APieceStartingWithAWordGapCountsTheLetterGapBeforeIt) {
  // The previous piece's last letter already had its letter gap: 4 more units make the word gap.
  EXPECT_NEAR(next_cat_piece(U" E", 20, true).ends[0], 4 * kUnit20, 1e-9);
  EXPECT_NEAR(next_cat_piece(U" E", 20, false).ends[0], 7 * kUnit20, 1e-9);
}

TEST(CatPiece, AMergedProsignTakesItsOneCharactersTimeForAllItsPendingCharacters) {
  // "+" is .-.-.: 9 units of elements and 4 between them.
  const CatPiece p = next_cat_piece(U"<AR>", 20);
  EXPECT_EQ(p.text, "+");
  ASSERT_EQ(p.ends.size(), 4u);
  for (double e : p.ends) EXPECT_NEAR(e, 13 * kUnit20, 1e-9);
}

TEST(CatPiece, ThePiecesOfALongTextCoverItAllInOrder) {
  const std::u32string text = U"CQ CQ CQ DE DL1ABC DL1ABC <KN> TESTWORDTHATISLONGERTHANTWENTYFOUR \u2191 5NN TU";
  std::u32string rest = text;
  std::string sent;
  bool after_char = false;
  int wpm = 25;
  int pieces = 0;
  while (!rest.empty()) {
    const CatPiece p = next_cat_piece(rest, wpm, after_char);
    ASSERT_GT(p.taken, 0u);
    sent += p.text;
    wpm = p.wpm;
    after_char = p.ends_with_char;
    rest.erase(0, p.taken);
    ++pieces;
  }
  EXPECT_EQ(sent, "CQ CQ CQ DE DL1ABC DL1ABC ( TESTWORDTHATISLONGERTHANTWENTYFOUR  5NN TU");
  EXPECT_EQ(wpm, 27);
  EXPECT_GE(pieces, 6);
}

}  // namespace
}  // namespace keyspark
