// Windows only: the list of COM ports as the registry holds it, for list_ports and its tests.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "serial_port.h"

namespace keyspark {

/// The ports named by the values of `root`\\`subkey` (each value's data is a port name such as
/// COM3; values that hold no text are skipped), each with its entry of `descriptions`, in natural
/// order. Empty when the key cannot be read.
std::vector<PortInfo> read_port_list(HKEY root, const std::wstring& subkey,
                                     const std::map<std::string, std::string>& descriptions);

}  // namespace keyspark
