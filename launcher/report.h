// The launcher's reporters: they print its few messages and end the process with its error codes.
#pragma once

#include <string>
#include <string_view>

#include "status.h"

namespace keyspark::launcher {

/// "message ([Error code] text)\n" with every CR and LF at the end of the system text removed.
std::string format_system_error(std::string_view message, int error_code, std::string_view system_text);

/// The operating system's text for an error code; a placeholder text when it has none.
std::string system_error_text(int error_code);

/// Writes the failure's report to its stream, then exits with code 2 or aborts. Where that stream
/// reaches nobody, as for a launcher started from the desktop on Windows, the report is shown in a
/// message box as well.
[[noreturn]] void end_launcher(const Failure& failure);

/// The platform's part of end_launcher: shows the report where its stream reaches nobody and the
/// system has another way to tell the operator (a message box on Windows); elsewhere nothing.
void show_unread_report(const Failure& failure);

/// Writes the message and a newline to standard output, then exits with code 2.
[[noreturn]] void fatal_error(std::string_view message);

/// Writes "message ([Error code] text)\n" to standard error; the caller then exits with code 2.
void report_system_error(std::string_view message, int error_code);

/// Writes "Error, couldn't runtime expand spec '<spec>'.\n" to standard error, then aborts.
[[noreturn]] void report_expand_failure(std::string_view spec);

}  // namespace keyspark::launcher
