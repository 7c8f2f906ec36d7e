#include <cctype>
#include <climits>

#include "file_io.h"

namespace keyspark::launcher {

std::optional<long> temporary_file_owner(std::string_view name) {
  const auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  constexpr std::size_t kRandomDigits = 8;
  if (name.size() < kRandomDigits + 1) return std::nullopt;
  const std::size_t dot = name.size() - kRandomDigits - 1;
  if (name[dot] != '.') return std::nullopt;
  for (std::size_t i = dot + 1; i < name.size(); ++i) {
    if (!is_hex(name[i])) return std::nullopt;
  }
  std::size_t start = dot;
  while (start > 0 && is_digit(name[start - 1])) --start;
  if (start == dot || dot - start > 10 || start < 4 || name.substr(start - 4, 4) != ".tmp") return std::nullopt;
  unsigned long long pid = 0;  // ten digits at most: no overflow
  for (std::size_t i = start; i < dot; ++i) pid = pid * 10 + static_cast<unsigned>(name[i] - '0');
  if (pid > static_cast<unsigned long long>(LONG_MAX)) return std::nullopt;
  return static_cast<long>(pid);
}

}  // namespace keyspark::launcher
