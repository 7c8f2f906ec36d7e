// The latency timer of a USB serial adapter: how long it holds a line change before sending it on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keyspark {

/// The kernel's folder of USB serial devices, one entry per tty name.
inline constexpr std::string_view USB_SERIAL_SYSFS = "/sys/bus/usb-serial/devices";

/// The tty name of a device name: "/dev/ttyUSB0" gives "ttyUSB0"; "COM3" stays "COM3".
std::string tty_name(std::string_view device);
/// The file that holds the latency timer of `device` under `sysfs`.
std::string latency_timer_path(std::string_view device, std::string_view sysfs = USB_SERIAL_SYSFS);
/// The adapter's latency timer in milliseconds; none where the system does not show it (Windows,
/// a port that is no USB serial adapter, an unreadable file).
std::optional<int> usb_latency_timer_ms(std::string_view device, std::string_view sysfs = USB_SERIAL_SYSFS);

}  // namespace keyspark
