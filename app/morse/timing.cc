#include "morse/timing.h"

#include "morse/alphabet.h"

namespace keyspark {

SpeedUnits speed_units(double lpm, double farns_wpm) {
  const double s_wpm = lpm / 5.0;
  const double c_wpm = (farns_wpm != 0 && farns_wpm > s_wpm) ? farns_wpm : s_wpm;
  const double uc = 1.2 / c_wpm;
  // ARRL method: PARIS keeps 60 / s_wpm seconds; its 19 gap units absorb the difference.
  const double ug = c_wpm > s_wpm ? (60.0 / s_wpm - 37.2 / c_wpm) / 19.0 : uc;
  return {uc, ug};
}

EstimateState estimate_step(EstimateState s, char32_t ch, EstimateUnits& total) {
  if (is_word_char(ch)) {
    total.ug += s.last_char ? 4 : 7;
    return {};
  }
  if (ch == PROSIGN_OPEN) return {s.last_char, true};
  if (ch == PROSIGN_CLOSE) return {s.last_char, false};
  const auto pattern = morse_pattern(ch);
  if (!pattern || pattern->empty()) return s;
  long long units = static_cast<long long>(pattern->size()) - 1;
  for (char e : *pattern) units += e == '.' ? 1 : 3;
  total.uc += units + (s.prosign ? 1 : 0);
  total.ug += s.prosign ? 0 : 3;
  return {true, s.prosign};
}

EstimateUnits estimate_units(std::u32string_view text) {
  EstimateUnits total;
  EstimateState s;
  for (char32_t ch : text) s = estimate_step(s, ch, total);
  return total;
}

double estimate_seconds(std::u32string_view text, double uc, double ug) { return estimate_units(text).seconds(uc, ug); }

}  // namespace keyspark
