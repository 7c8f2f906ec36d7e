// The device outputs this build can make.
#include "keying/cw_output.h"
#include "keying/devices/winkeyer/winkeyer_output.h"
#include "keying/output_setup.h"
#ifdef KEYSPARK_HAVE_HAMLIB
#include "keying/devices/hamlib/cat_ptt_port.h"
#include "keying/devices/hamlib/hamlib_output.h"
#include "keying/devices/hamlib/hamlib_rig.h"
#endif

namespace keyspark {

std::unique_ptr<CwOutput> make_device_output(const OutputSetup& setup, EventQueue& events,
                                             std::shared_ptr<TransmitQueue> queue) {
  switch (setup.kind) {
    case OutputKind::lines:
      return nullptr;
    case OutputKind::winkeyer:
      return std::make_unique<WinKeyerOutput>(events, std::move(queue), setup.winkeyer);
    case OutputKind::hamlib:
#ifdef KEYSPARK_HAVE_HAMLIB
      return std::make_unique<HamlibOutput>(events, std::move(queue), setup.hamlib);
#else
      return nullptr;
#endif
  }
  return nullptr;
}

bool device_keys_text(const OutputSetup& setup) {
#ifdef KEYSPARK_HAVE_HAMLIB
  if (setup.kind == OutputKind::hamlib) return hamlib_can_send_morse(setup.hamlib.model);
#endif
  // Without Hamlib the choice cannot key at all, and the status line says so.
  return setup.kind != OutputKind::lines;
}

PortOpenResult open_cat_ptt(const HamlibSetup& setup) {
#ifdef KEYSPARK_HAVE_HAMLIB
  return CatPttPort::open(setup);
#else
  (void)setup;
  return Failure{"Hamlib is not available in this build"};
#endif
}

std::string cat_ptt_name(const HamlibSetup& setup) {
#ifdef KEYSPARK_HAVE_HAMLIB
  return cat_label(setup);
#else
  return "CAT model " + std::to_string(setup.model) + " " + setup.device;
#endif
}

}  // namespace keyspark
