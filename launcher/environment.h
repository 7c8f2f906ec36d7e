// Reading and setting the launcher's environment variables, which the child inherits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keyspark::launcher {

/// The variable's value; none when it is missing, empty or longer than the launcher's 32767-unit buffer.
/// A name of 40 characters or more, or one with a non-ASCII byte, is a bug: the launcher aborts.
std::optional<std::string> get_env_var(std::string_view name);

/// Sets the variable, or removes it when the value is none. Names as for `get_env_var`.
void set_env_var(std::string_view name, const std::optional<std::string>& value);

}  // namespace keyspark::launcher
