// The device outputs this build can make.
#include "keying/cw_output.h"
#include "keying/output_setup.h"

namespace keyspark {

std::unique_ptr<CwOutput> make_device_output(const OutputSetup&, EventQueue&, std::shared_ptr<TransmitQueue>) {
  return nullptr;
}

}  // namespace keyspark
