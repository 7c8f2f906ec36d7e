// The environment variables through which the launcher tells the program how it was started. The
// program inherits them; the per-run values let it expand a path spec to the launcher's own result.
#pragma once

#include <array>

namespace keyspark {

inline constexpr const char* ENV_ONEFILE_PARENT = "ZEPHIX_ONEFILE_PARENT";        ///< the launcher's process id
inline constexpr const char* ENV_ONEFILE_DIRECTORY = "ZEPHIX_ONEFILE_DIRECTORY";  ///< the launcher's folder
inline constexpr const char* ENV_ORIGINAL_ARGV0 = "ZEPHIX_ORIGINAL_ARGV0";        ///< its argument 0 as typed
inline constexpr const char* ENV_ONEFILE_START = "ZEPHIX_ONEFILE_START";          ///< {TIME} of this run
inline constexpr const char* ENV_ONEFILE_TIME_US = "ZEPHIX_ONEFILE_TIME_US";      ///< {TIME_US} of this run
inline constexpr const char* ENV_ONEFILE_RANDOM = "ZEPHIX_ONEFILE_RANDOM";        ///< {RANDOM} of this run

/// Every variable the launcher sets or removes.
inline constexpr std::array<const char*, 6> ONEFILE_ENV_VARS = {
    ENV_ONEFILE_PARENT, ENV_ONEFILE_DIRECTORY, ENV_ORIGINAL_ARGV0,
    ENV_ONEFILE_START,  ENV_ONEFILE_TIME_US,   ENV_ONEFILE_RANDOM};

}  // namespace keyspark
