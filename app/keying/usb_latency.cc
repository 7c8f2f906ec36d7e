#include "usb_latency.h"

namespace keyspark {

std::string tty_name(std::string_view device) {
  const std::size_t slash = device.find_last_of('/');
  return std::string(slash == std::string_view::npos ? device : device.substr(slash + 1));
}

std::string latency_timer_path(std::string_view device, std::string_view sysfs) {
  return std::string(sysfs) + "/" + tty_name(device) + "/latency_timer";
}

}  // namespace keyspark
