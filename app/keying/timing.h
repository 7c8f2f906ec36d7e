// Speed units, Farnsworth spacing and the transmit-time estimate.
#pragma once

#include <string_view>

namespace keyspark {

inline constexpr int LPM_MIN = 25;
inline constexpr int LPM_MAX = 400;
inline constexpr int LPM_DEFAULT = 60;
inline constexpr int LPM_STEP = 5;

/// Element and gap units, in seconds, for an overall speed and a Farnsworth character speed.
struct SpeedUnits {
  double uc;  ///< dot, gap inside a character, a third of a dash
  double ug;  ///< a third of a letter gap, a seventh of a word gap
};

/// `lpm` must be at least LPM_MIN; a Farnsworth speed of 0 or not above lpm / 5 is ignored.
SpeedUnits speed_units(double lpm, double farns_wpm);

/// Approximate transmit time of `text` in seconds (no prosign cut, no PTT times).
double estimate_seconds(std::u32string_view text, double uc, double ug);

}  // namespace keyspark
