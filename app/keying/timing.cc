#include "timing.h"

#include "alphabet.h"

namespace keyspark {

SpeedUnits speed_units(double lpm, double farns_wpm) {
  const double s_wpm = lpm / 5.0;
  const double c_wpm = (farns_wpm != 0 && farns_wpm > s_wpm) ? farns_wpm : s_wpm;
  const double uc = 1.2 / c_wpm;
  // ARRL method: PARIS keeps 60 / s_wpm seconds; its 19 gap units absorb the difference.
  const double ug = c_wpm > s_wpm ? (60.0 / s_wpm - 37.2 / c_wpm) / 19.0 : uc;
  return {uc, ug};
}

double estimate_seconds(std::u32string_view text, double uc, double ug) {
  double t = 0.0;
  bool last_char = false;
  bool prosign = false;
  for (char32_t ch : text) {
    if (is_word_char(ch)) {
      t += (last_char ? 4 : 7) * ug;
      last_char = prosign = false;
      continue;
    }
    if (ch == PROSIGN_OPEN) {
      prosign = true;
      continue;
    }
    if (ch == PROSIGN_CLOSE) {
      prosign = false;
      continue;
    }
    const auto pattern = morse_pattern(ch);
    if (!pattern || pattern->empty()) continue;
    int units = static_cast<int>(pattern->size()) - 1;
    for (char e : *pattern) units += e == '.' ? 1 : 3;
    t += units * uc;
    t += prosign ? uc : 3 * ug;
    last_char = true;
  }
  return t;
}

}  // namespace keyspark
