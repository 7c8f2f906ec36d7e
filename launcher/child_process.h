// Running the program as the launcher's child, and ending it when the launcher is told to stop.
#pragma once

#include <string>
#include <vector>

#include "status.h"

namespace keyspark::launcher {

/// Installs the console control handler for interrupt, terminate and hang-up. Until a child runs
/// these signals end the launcher as usual; while it runs, the child gets 5 s to end, then is killed.
Status register_console_control_handler();

/// Starts the program with this argument vector (argument 0 included), the launcher's environment,
/// standard streams and working folder, and waits for it. Returns its exit code: 128 + N when
/// signal N ended it, 1 when its status cannot be read. If a control signal reached the launcher
/// meanwhile, the launcher ends by that signal once the child is gone.
Expected<int> run_child(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace keyspark::launcher
