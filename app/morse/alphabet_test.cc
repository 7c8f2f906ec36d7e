#include "morse/alphabet.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace keyspark {
namespace {

TEST(Alphabet, TableHoldsOnlyUpperCaseLettersDigitsPunctuationAndUmlauts) {
  std::set<char32_t> seen;
  std::set<std::string_view> patterns;
  for (const auto& e : MORSE) {
    EXPECT_TRUE(seen.insert(e.ch).second) << "duplicate " << static_cast<unsigned>(e.ch);
    EXPECT_TRUE(patterns.insert(e.pattern).second) << "two characters sound alike: " << e.pattern;
    EXPECT_GE(e.pattern.size(), 1u);
    EXPECT_LE(e.pattern.size(), 7u);
    EXPECT_EQ(e.pattern.find_first_not_of(".-"), std::string_view::npos);
    EXPECT_EQ(morse_pattern(e.ch), e.pattern);
  }
  for (char32_t c = U'A'; c <= U'Z'; ++c) EXPECT_TRUE(morse_pattern(c)) << static_cast<char>(c);
  for (char32_t c = U'0'; c <= U'9'; ++c) EXPECT_TRUE(morse_pattern(c)) << static_cast<char>(c);
  for (char32_t c : {U'a', U'z', U'ß', U'ä', U'<', U'>', U' ', U'\n', U'\t', U'#', U'É', char32_t{0x10FFFF}})
    EXPECT_FALSE(morse_pattern(c)) << static_cast<unsigned>(c);
}

// The prosign table states how each shortcut sounds; the letters' patterns, run together, must agree.
TEST(Alphabet, ProsignKeysInOrderAndSoundAsTheirSigns) {
  const std::pair<char, std::string> expected[] = {
      {'s', "...-.-"}, {'a', ".-.-."}, {'b', "-...-.-"}, {'k', "-.--."},  {'t', "-...-"},
      {'w', ".-..."},  {'u', "...-."}, {'e', "........"}, {'n', "-.-.-"}, {'l', "-.-..-.."},
  };
  ASSERT_EQ(PROSIGN_KEYS.size(), std::size(expected));
  for (std::size_t i = 0; i < PROSIGN_KEYS.size(); ++i) {
    const auto& pk = PROSIGN_KEYS[i];
    EXPECT_EQ(pk.key, expected[i].first);
    ASSERT_EQ(pk.text.front(), '<');
    ASSERT_EQ(pk.text.back(), '>');
    std::string joined;
    for (char c : pk.text.substr(1, pk.text.size() - 2)) joined += std::string(*morse_pattern(static_cast<char32_t>(c)));
    EXPECT_EQ(joined, expected[i].second) << pk.text;
    EXPECT_FALSE(pk.meaning.empty());
  }
}

TEST(Alphabet, ToUpperKeepsOneCharacter) {
  const std::pair<char32_t, char32_t> cases[] = {
      {U'a', U'A'},   {U'z', U'Z'},   {U'ä', U'Ä'}, {U'ö', U'Ö'}, {U'ü', U'Ü'}, {U'5', U'5'},
      {U'ß', U'ß'},                    // upper case is "SS": two characters, so unchanged
      {U'\u1FB3', U'\u1FB3'},          // ᾳ becomes two characters as well
      {U'\u0149', U'\u0149'},          // ŉ likewise
      {U'\u017F', U'S'},               // long s
      {U'\u01C6', U'\u01C4'},          // ǆ to Ǆ
      {U'\u03C9', U'\u03A9'},          // ω
      {U'A', U'A'},   {U'<', U'<'},   {U' ', U' '}, {U'\n', U'\n'}, {U'\U0001E922', U'\U0001E900'},
  };
  for (auto [in, out] : cases) EXPECT_EQ(to_upper(in), out) << std::hex << static_cast<unsigned>(in);
}

}  // namespace
}  // namespace keyspark
