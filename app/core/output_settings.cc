#include "core/output_settings.h"

namespace keyspark {

OutputSetup output_setup(const SettingsRecord& s) {
  OutputSetup out;
  // The record holds one of the choices only, which are the kinds' names.
  out.kind = output_kind_named(s.get(setting::OUTPUT)).value_or(OutputKind::lines);
  out.winkeyer.port = s.get(setting::WINKEYER_PORT);
  out.winkeyer.pot = s.get(setting::WINKEYER_POT);
  out.winkeyer.ptt = s.get(setting::WINKEYER_PTT);
  out.hamlib.model = static_cast<int>(s.get(setting::HAMLIB_MODEL));
  out.hamlib.device = s.get(setting::HAMLIB_DEVICE);
  out.hamlib.baud = static_cast<int>(s.get(setting::HAMLIB_BAUD));
  out.hamlib.ptt = s.get(setting::HAMLIB_PTT);
  return out;
}

}  // namespace keyspark
