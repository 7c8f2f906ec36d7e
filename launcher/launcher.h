// The launcher's main flow: unpack the payload into the user's cache, run the program, pass on its exit code.
#pragma once

#include <span>

namespace keyspark::launcher {

/// Runs the launcher with its command line and payload; returns the child's exit code. Its own
/// failures end the process with a report and exit code 2, or abnormally for an overflow.
int launcher_main(int argc, char** argv, std::span<const unsigned char> payload);

}  // namespace keyspark::launcher
