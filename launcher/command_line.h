// The child's command line as Windows passes it: one text that the child's start-up code splits again.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "status.h"

namespace keyspark::launcher {

/// Appends the argument so that CommandLineToArgvW and the C start-up code read it back unchanged:
/// as it is when it holds no blank, tab, newline, vertical tab or quote, otherwise quoted with its
/// backslashes doubled where they precede a quote. An empty argument is appended as "".
void append_argument(std::string& command_line, std::string_view argument);

/// The launcher path as argument 0, then the arguments, separated by single blanks. A line that
/// does not fit 32768 units with its NUL fails abnormally.
Expected<std::string> build_child_command_line(std::string_view launcher_path, std::span<const std::string> arguments);

}  // namespace keyspark::launcher
