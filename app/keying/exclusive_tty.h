// A serial device kept for this process alone while it is open.
#pragma once

#include <optional>
#include <system_error>

namespace keyspark {

/// Claims the open tty `fd` for this process: no other program can open it while it is open
/// (the system's exclusive mode), and no other copy of Keyspark can claim it, not even as root,
/// who may open an exclusive tty anyway. The error when another program has it: busy.
std::optional<std::error_code> claim_tty(int fd);

}  // namespace keyspark
