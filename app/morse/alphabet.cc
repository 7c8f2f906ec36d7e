#include "morse/alphabet.h"

#include <algorithm>
#include <iterator>

namespace keyspark {

const std::array<MorseEntry, 57> MORSE = {{
    {U'A', ".-"},     {U'B', "-..."},   {U'C', "-.-."},    {U'D', "-.."},     {U'E', "."},
    {U'F', "..-."},   {U'G', "--."},    {U'H', "...."},    {U'I', ".."},      {U'J', ".---"},
    {U'K', "-.-"},    {U'L', ".-.."},   {U'M', "--"},      {U'N', "-."},      {U'O', "---"},
    {U'P', ".--."},   {U'Q', "--.-"},   {U'R', ".-."},     {U'S', "..."},     {U'T', "-"},
    {U'U', "..-"},    {U'V', "...-"},   {U'W', ".--"},     {U'X', "-..-"},    {U'Y', "-.--"},
    {U'Z', "--.."},   {U'0', "-----"},  {U'1', ".----"},   {U'2', "..---"},   {U'3', "...--"},
    {U'4', "....-"},  {U'5', "....."},  {U'6', "-...."},   {U'7', "--..."},   {U'8', "---.."},
    {U'9', "----."},  {U'.', ".-.-.-"}, {U',', "--..--"},  {U'?', "..--.."},  {U'\'', ".----."},
    {U'!', "-.-.--"}, {U'/', "-..-."},  {U'(', "-.--."},   {U')', "-.--.-"},  {U'&', ".-..."},
    {U':', "---..."}, {U';', "-.-.-."}, {U'=', "-...-"},   {U'+', ".-.-."},   {U'-', "-....-"},
    {U'_', "..--.-"}, {U'"', ".-..-."}, {U'$', "...-..-"}, {U'@', ".--.-."},  {U'Ä', ".-.-"},
    {U'Ö', "---."},   {U'Ü', "..--"},
}};

const std::array<ProsignKey, 10> PROSIGN_KEYS = {{
    {'s', "<SK>", "end of contact"},
    {'a', "<AR>", "end of message"},
    {'b', "<BK>", "break"},
    {'k', "<KN>", "go ahead, named station only"},
    {'t', "<BT>", "separator / new paragraph"},
    {'w', "<AS>", "wait"},
    {'u', "<VE>", "understood"},
    {'e', "<HH>", "error (8 dots)"},
    {'n', "<KA>", "attention / start of transmission"},
    {'l', "<CL>", "closing station"},
}};

namespace {

// Direct index for the characters the table holds (all below U+00DD), so lookup costs no search.
struct PatternIndex {
  std::array<std::string_view, 0xE0> by_code{};
  PatternIndex() {
    for (const auto& e : MORSE) by_code[e.ch] = e.pattern;
  }
};

const PatternIndex& pattern_index() {
  static const PatternIndex index;
  return index;
}

struct UpperPair {
  char32_t from, to;
};

constexpr UpperPair kUpper[] = {
#include "upper_table.inc"
};

}  // namespace

std::optional<std::string_view> morse_pattern(char32_t ch) {
  const auto& idx = pattern_index().by_code;
  if (ch >= idx.size() || idx[ch].empty()) return std::nullopt;
  return idx[ch];
}

int speed_mark_wpm(char32_t ch) {
  switch (ch) {
    case SPEED_UP_MARK: return SPEED_MARK_WPM;
    case SPEED_DOWN_MARK: return -SPEED_MARK_WPM;
    case SPEED_UP_FINE_MARK: return SPEED_FINE_MARK_WPM;
    case SPEED_DOWN_FINE_MARK: return -SPEED_FINE_MARK_WPM;
    default: return 0;
  }
}

bool is_speed_mark(char32_t ch) { return speed_mark_wpm(ch) != 0; }

char32_t to_upper(char32_t ch) {
  const auto* end = std::end(kUpper);
  const auto* it = std::lower_bound(std::begin(kUpper), end, ch, [](const UpperPair& p, char32_t c) { return p.from < c; });
  return (it != end && it->from == ch) ? it->to : ch;
}

}  // namespace keyspark
