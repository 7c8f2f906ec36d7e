// Path specs: paths with {TOKEN} placeholders for the user's folders, the launcher and per-run values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "status.h"

namespace keyspark::launcher {

/// Expands the spec into the output, whose text with its terminating NUL must fit the capacity.
/// An unknown token, a token whose value is unavailable, or literal text that does not fit fails
/// with the expand report; a token value that does not fit, or an inherited ZEPHIX_ONEFILE_PARENT
/// that is not a number, fails abnormally. On failure the output holds what was produced so far.
Status expand_path_spec(std::string& output, std::string_view spec, std::size_t capacity);

/// RFC 4648 base64url without padding.
std::string base64url(std::span<const std::uint8_t> bytes);

/// The 11 characters of {RANDOM}: eight xorshift32 steps from the seed, keeping each low byte.
std::string random_token(std::uint32_t seed);

}  // namespace keyspark::launcher
