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

/// The transmit-time estimate in whole units, so that it can be kept up to date by adding and
/// taking away the units of single characters.
struct EstimateUnits {
  long long uc = 0;  ///< element units
  long long ug = 0;  ///< gap units
  double seconds(double uc_s, double ug_s) const {
    return static_cast<double>(uc) * uc_s + static_cast<double>(ug) * ug_s;
  }
  EstimateUnits& operator+=(const EstimateUnits& o) {
    uc += o.uc;
    ug += o.ug;
    return *this;
  }
  EstimateUnits& operator-=(const EstimateUnits& o) {
    uc -= o.uc;
    ug -= o.ug;
    return *this;
  }
  bool operator==(const EstimateUnits&) const = default;
};

/// What the estimate carries from one character to the next.
struct EstimateState {
  bool last_char = false;  ///< a keyed character came last: a word gap after it is shorter
  bool prosign = false;    ///< a prosign run is open
  bool operator==(const EstimateState&) const = default;
};

/// Adds the units of `ch`, counted from state `s`, to `total`; returns the state after `ch`.
EstimateState estimate_step(EstimateState s, char32_t ch, EstimateUnits& total);

/// The units of `text`, counted from the start state.
EstimateUnits estimate_units(std::u32string_view text);

/// Approximate transmit time of `text` in seconds (no prosign cut, no PTT times):
/// estimate_units(text).seconds(uc, ug).
double estimate_seconds(std::u32string_view text, double uc, double ug);

}  // namespace keyspark
