// The radio models the setup dialog offers for keying through the radio's own keyer (CAT).
#pragma once

#include <string>
#include <vector>

namespace keyspark {

/// One model the CAT output can drive.
struct RadioModel {
  std::string manufacturer;
  std::string model;
  /// Hamlib's model number, as the setting hamlib_model holds it.
  int id = 0;
  /// Its keyer keys CW from text; otherwise the serial lines key the CW and CAT only switches PTT.
  bool sends_morse = false;
  bool operator==(const RadioModel&) const = default;
};

/// Every model of the Hamlib built in, by manufacturer, then model; empty where the program is
/// built without Hamlib.
std::vector<RadioModel> radio_models();

}  // namespace keyspark
