#include "core/instance_lock.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace keyspark {

std::string instance_lock_name(const std::string& cfg_path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(cfg_path, ec), ec);
  std::string s = ec ? cfg_path : p.string();
#ifdef _WIN32
  // Windows names files without regard to case.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
  // FNV-1a: stable across builds and versions, so any two copies agree.
  std::uint64_t h = 1469598103934665603ULL;
  for (const unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string("Keyspark-settings-") + hex;
}

}  // namespace keyspark
