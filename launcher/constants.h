// Values fixed when the launcher is built.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform.h"

namespace keyspark {

inline constexpr std::string_view kProductName = "Keyspark";
inline constexpr std::string_view kVersion = "1.7.5";
/// Where the payload is unpacked: one folder per product version in the user's cache.
inline constexpr std::string_view kTargetSpec =
    kPathSeparator == '/' ? "{CACHE_DIR}/Keyspark/1.7.5" : "{CACHE_DIR}\\Keyspark\\1.7.5";

// Text capacities count the terminating NUL, as the fixed buffers they stand for did.
inline constexpr std::size_t kPathCapacity = 4096;
inline constexpr std::size_t kCommandLineCapacity = 32768;
inline constexpr std::size_t kEnvironmentValueCapacity = 32768;

}  // namespace keyspark
