// The text the window benchmarks type, paste and key: the same words in every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace keyspark::bench {

/// Letters and blanks: words of two to seven letters from a fixed seed.
inline std::string filler(std::size_t n) {
  std::string s;
  s.reserve(n);
  std::uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1664525u + 1013904223u;
    const std::size_t len = 2 + (x >> 16) % 6;
    for (std::size_t i = 0; i < len && s.size() < n; ++i) {
      x = x * 1664525u + 1013904223u;
      s += static_cast<char>('A' + (x >> 16) % 26);
    }
    if (s.size() < n) s += ' ';
  }
  return s;
}

}  // namespace keyspark::bench
