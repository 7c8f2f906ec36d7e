// The launcher's argument vector on Windows, in UTF-8 for launcher_main.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf16-win32.h"

namespace keyspark::launcher {

/// Argument 0 as the C start-up code split it (the name as typed, for ZEPHIX_ORIGINAL_ARGV0), then
/// arguments 1 to n as CommandLineToArgvW splits the process's full command line.
inline std::vector<std::string> launcher_arguments() {
  std::vector<std::string> arguments;
  arguments.push_back(__argc > 0 && __wargv != nullptr && __wargv[0] != nullptr ? from_utf16(__wargv[0]) : "");
  int count = 0;
  wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
  if (split == nullptr) return arguments;  // only when memory runs out; the child then gets no arguments
  for (int i = 1; i < count; ++i) arguments.push_back(from_utf16(split[i]));
  LocalFree(split);
  return arguments;
}

/// Runs `run` with the arguments as the argc/argv pair that launcher_main takes.
template <class Run>
int with_argv(std::vector<std::string>& arguments, Run run) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return run(static_cast<int>(arguments.size()), argv.data());
}

}  // namespace keyspark::launcher
