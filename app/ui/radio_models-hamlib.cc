#include "keying/devices/hamlib/hamlib_rig.h"
#include "ui/radio_models.h"

namespace keyspark {

std::vector<RadioModel> radio_models() {
  std::vector<RadioModel> out;
  for (HamlibModel& m : hamlib_models()) {
    const bool morse = hamlib_can_send_morse(m.id);
    out.push_back({std::move(m.manufacturer), std::move(m.model), m.id, morse});
  }
  return out;
}

}  // namespace keyspark
