#include <fstream>

#include "usb_latency.h"

namespace keyspark {

std::optional<int> usb_latency_timer_ms(std::string_view device, std::string_view sysfs) {
  if (tty_name(device).empty()) return std::nullopt;
  // A plain sysfs attribute: reading it touches no port.
  std::ifstream in(latency_timer_path(device, sysfs));
  int ms = 0;
  if (!(in >> ms) || ms < 0) return std::nullopt;
  return ms;
}

}  // namespace keyspark
