// Unpacking the payload into the target directory, rewriting only the files that changed.
#pragma once

#include <span>
#include <string>

#include "status.h"

namespace keyspark::launcher {

/// Checks the payload's "QZY" header, then writes every record whose file on disk has another CRC-32
/// below the target directory. Returns the program path: the target joined with the first record's name.
/// The new files take their names only once every record and the frame have checked out; after a
/// failure none of them is left, under its own name or a temporary one.
Expected<std::string> unpack_payload(std::span<const unsigned char> payload, const std::string& target_directory);

}  // namespace keyspark::launcher
