// On Windows the emulation's device is always one end of a COM port pair the operator installed.
#include "ui/emulation_target.h"

namespace keyspark {

LoggerTarget logger_target(std::string_view device) { return windows_logger_target(device); }

std::string emulation_device_problem(std::string_view device, bool enabled) {
  return windows_device_problem(device, enabled);
}

}  // namespace keyspark
