// The device outputs this build can make.
#include "keying/cw_output.h"
#include "keying/devices/winkeyer/winkeyer_output.h"
#include "keying/output_setup.h"
#ifdef KEYSPARK_HAVE_HAMLIB
#include "keying/devices/hamlib/hamlib_output.h"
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

}  // namespace keyspark
