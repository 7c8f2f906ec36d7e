// The Morse alphabet, prosign notation and single-character upper-casing.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace keyspark {

/// One entry of the Morse table: a character and its pattern of '.' and '-'.
struct MorseEntry {
  char32_t ch;
  std::string_view pattern;
};

/// Every character with a Morse pattern: upper-case letters, digits, punctuation and Ä Ö Ü.
extern const std::array<MorseEntry, 57> MORSE;

/// Characters that produce a word gap.
inline constexpr std::u32string_view WORD_CHARS = U" \n";
inline constexpr char32_t PROSIGN_OPEN = U'<';
inline constexpr char32_t PROSIGN_CLOSE = U'>';
/// A prosign run ends by itself after this many keyed letters.
inline constexpr int PROSIGN_MAX = 4;

/// Speed marks: written into the text by the network keyer in place of its "+" and "-" (which here
/// are keyed characters). Nothing is keyed for a mark; from the next character on the speed rises or
/// falls by SPEED_MARK_WPM, until another mark or a clear.
inline constexpr char32_t SPEED_UP_MARK = U'\u2191';    // ↑
inline constexpr char32_t SPEED_DOWN_MARK = U'\u2193';  // ↓
inline constexpr int SPEED_MARK_WPM = 2;
/// Marks of one WPM: with the others they move the speed of the rest of the text to any whole WPM,
/// as a logger's speed request between its texts does.
inline constexpr char32_t SPEED_UP_FINE_MARK = U'\u21E1';    // ⇡
inline constexpr char32_t SPEED_DOWN_FINE_MARK = U'\u21E3';  // ⇣
inline constexpr int SPEED_FINE_MARK_WPM = 1;

bool is_speed_mark(char32_t ch);
/// How many WPM a speed mark moves the speed by (negative: down); 0 for any other character.
int speed_mark_wpm(char32_t ch);

/// A prosign shortcut: Ctrl + `key` inserts `text`.
struct ProsignKey {
  char key;
  std::string_view text;
  std::string_view meaning;
};

extern const std::array<ProsignKey, 10> PROSIGN_KEYS;

/// The pattern of `ch`, or none when it has no pattern.
std::optional<std::string_view> morse_pattern(char32_t ch);

inline bool is_word_char(char32_t ch) { return ch == U' ' || ch == U'\n'; }

/// The Unicode upper-case form of `ch` when that form is one character, else `ch` itself.
char32_t to_upper(char32_t ch);

}  // namespace keyspark
