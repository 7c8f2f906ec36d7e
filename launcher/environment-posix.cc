#include <cstdlib>

#include "constants.h"
#include "environment.h"

namespace keyspark::launcher {
namespace {

std::string checked_name(std::string_view name) {
  if (name.empty() || name.size() >= 40) std::abort();
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0 || byte >= 0x80 || c == '=') std::abort();
  }
  return std::string(name);
}

}  // namespace

std::optional<std::string> get_env_var(std::string_view name) {
  const char* value = std::getenv(checked_name(name).c_str());
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  std::string text(value);
  if (text.size() + 1 > kEnvironmentValueCapacity) return std::nullopt;
  return text;
}

void set_env_var(std::string_view name, const std::optional<std::string>& value) {
  const std::string checked = checked_name(name);
  if (value) {
    setenv(checked.c_str(), value->c_str(), 1);
  } else {
    unsetenv(checked.c_str());
  }
}

}  // namespace keyspark::launcher
