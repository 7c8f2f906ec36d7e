// Which group may open a serial device: what an operator who was refused it has to join.
#pragma once

#include <optional>
#include <string>

namespace keyspark {

/// The group usual for serial devices, named when a device's own group cannot be found.
inline constexpr const char* SERIAL_GROUP = "dialout";

/// The group whose members may read and write the device `name`; SERIAL_GROUP when the device
/// cannot be examined; none where joining a group would not help (its group may not use it, or
/// has no name) and on systems without device groups (Windows). Only looks at the device's
/// entry: never opens it.
std::optional<std::string> device_group(const std::string& name);

}  // namespace keyspark
