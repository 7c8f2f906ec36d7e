#include "ui/radio_models.h"

namespace keyspark {

// Built without Hamlib: the dialog says that the radio's keyer cannot be used.
std::vector<RadioModel> radio_models() { return {}; }

}  // namespace keyspark
