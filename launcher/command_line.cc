/*
 * Turns an argument vector into one string that grows in place. The separating blanks come from
 * build_child_command_line, as append_argument adds none itself. Length is checked once, after
 * quoting.
 */
#include "command_line.h"

#include "constants.h"

namespace keyspark::launcher {

void append_argument(std::string& command_line, std::string_view argument) {
  // Unquoted, an empty argument would vanish between its separating blanks.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    command_line += argument;
    return;
  }
  command_line += '"';
  std::size_t i = 0;
  // Each pass takes a run of backslashes and whatever follows it, because only the follower
  // decides how many to write: two before a quote become 2 * 2 + 1 = 5.
  while (i < argument.size()) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      command_line.append(2 * backslashes, '\\');  // the closing quote must stay a quote
    } else if (argument[i] == '"') {
      command_line.append(2 * backslashes + 1, '\\');
      command_line += '"';
      ++i;
    } else {
      command_line.append(backslashes, '\\');
      command_line += argument[i];
      ++i;
    }
  }
  command_line += '"';
}

Expected<std::string> build_child_command_line(std::string_view launcher_path, std::span<const std::string> arguments) {
  std::string command_line;
  append_argument(command_line, launcher_path);
  for (const std::string& argument : arguments) {
    command_line += ' ';
    append_argument(command_line, argument);
  }
  // The + 1 is the NUL: 32767 bytes pass, 32768 fail.
  if (command_line.size() + 1 > kCommandLineCapacity) return Failure::abnormal();
  return command_line;
}

}  // namespace keyspark::launcher
