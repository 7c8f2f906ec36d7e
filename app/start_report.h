// How the program tells the operator that it cannot start, before or without its window.
#pragma once

#include <string>
#include <string_view>

namespace keyspark {

/// The message for a window toolkit that could not start (no display, a missing script library),
/// naming the program as `argv0` started it.
std::string toolkit_failure_message(std::string_view error, std::string_view argv0);

/// Writes the message and a line end to standard error. Where nobody reads that stream (a program
/// started from the desktop on Windows), the message is shown in a message box as well, and this
/// returns once the operator has closed it.
void report_start_failure(std::string_view message);

}  // namespace keyspark
