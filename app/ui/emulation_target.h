// What the operator enters in the logger when Keyspark stands in for a WinKeyer, as Setup shows it
// under the emulation's device, and which device texts Setup takes.
#pragma once

#include <string>
#include <string_view>

namespace keyspark {

/// The line under the emulation's device: what it says, and what Copy puts on the clipboard (empty
/// when the logger opens something else than a name Keyspark knows: the other end of a pair).
struct LoggerTarget {
  std::string text;
  std::string copy;
};

/// On Linux: the link Keyspark makes at `device` (or at `fallback`, the default path, when it is
/// empty); or, when `device` is a serial device that is not Keyspark's own link (`pair_end`), the
/// other end of its pair.
LoggerTarget posix_logger_target(std::string_view device, std::string_view fallback, bool pair_end);
/// On Windows: the other end of the COM port pair whose end `device` is.
LoggerTarget windows_logger_target(std::string_view device);
/// This system's, for `device` as typed: looks at what is at the path now.
LoggerTarget logger_target(std::string_view device);

/// Why Setup refuses `device` (without the field's name), or empty when it takes it. Linux: empty,
/// or a full path. Windows: a port's name (COM20, CNCA0) or \\.\<name>; empty only while the
/// emulation is off, as a Windows emulation without its pair's end could not open at all.
std::string posix_device_problem(std::string_view device);
std::string windows_device_problem(std::string_view device, bool enabled);
/// This system's.
std::string emulation_device_problem(std::string_view device, bool enabled);

}  // namespace keyspark
