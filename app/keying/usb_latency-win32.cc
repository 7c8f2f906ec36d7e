#include "usb_latency.h"

namespace keyspark {

// The driver keeps it in its own settings (Device Manager), which no ordinary call reads.
std::optional<int> usb_latency_timer_ms(std::string_view, std::string_view) { return std::nullopt; }

}  // namespace keyspark
