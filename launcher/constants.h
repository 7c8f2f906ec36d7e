// Values fixed when the launcher is built.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "base/version.h"
#include "platform.h"

namespace keyspark::launcher {

inline constexpr std::string_view kProductName = "Keyspark";
inline constexpr std::string_view kVersion = VERSION;

namespace detail {

inline constexpr std::string_view kCacheToken = "{CACHE_DIR}";

/// "{CACHE_DIR}", separator, product, separator, version: a text built while compiling, so that the
/// version has no second spelling here.
constexpr auto target_spec_text() {
  std::array<char, kCacheToken.size() + 1 + kProductName.size() + 1 + kVersion.size()> text{};
  std::size_t at = 0;
  for (const std::string_view part : {kCacheToken, kProductName, kVersion}) {
    if (at > 0) text[at++] = kPathSeparator;
    for (const char c : part) text[at++] = c;
  }
  return text;
}

inline constexpr auto kTargetSpecText = target_spec_text();

}  // namespace detail

/// Where the payload is unpacked: one folder per product version in the user's cache.
inline constexpr std::string_view kTargetSpec{detail::kTargetSpecText.data(), detail::kTargetSpecText.size()};

// Text capacities count the terminating NUL, as the fixed buffers they stand for did.
inline constexpr std::size_t kPathCapacity = 4096;
inline constexpr std::size_t kCommandLineCapacity = 32768;
inline constexpr std::size_t kEnvironmentValueCapacity = 32768;

}  // namespace keyspark::launcher
